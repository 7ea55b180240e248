// TolviPlugin: after the job, on request, the result tree becomes a JUnit-XML
// file (one suite per task, one case per top-level section) and an HTML
// summary fragment, both in the run-information directory and optionally
// copied into a directory the user names.
#include <string>

#include "glue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "halvo.brevin.plugins.tolvi";
const glue::Logger logger(kModule);

const char* const kStdout = "# FIXME: fill this with the STDOUT of the test run";
const char* const kStderr = "# FIXME: fill this with the STDERR of the test run";

// A str.format template: doubled braces are literal ones; the icon address
// is no field, it is spliced in before formatting.
std::string summary_template(const std::string& icon) {
    return "<style type='text/css'>\n"
           "    div#main-panel-content>table table{{min-width:580px;}}\n"
           "    div#main-panel-content>table table tbody td.tdFirst{{width:141px;}}\n"
           "    div#main-panel-content>table.tblReport {{margin-top: 1em; margin-left: 1em;}}\n"
           "</style>\n"
           "<table class='tblReport'>\n"
           "    <tbody>\n"
           "        <tr>\n"
           "            <td class='tdFirst'>\n"
           "                <img style=\"width: 48px; height: 48px;\n"
           "                           \"src=\n"
           "                           \"" + icon + "\"\n"
           "                />\n"
           "            </td>\n"
           "            <td>\n"
           "                {title} (P: {results[passed]}, Px: {results[passx]},\n"
           "                         F: {results[failed]},\n"
           "                         S: {results[skipped]}, B: {results[blocked]},\n"
           "                         E: {results[errored]}, A: {results[aborted]})\n"
           "                <br /><b>Success Rate</b>: {results[success_rate]:.2f}%\n"
           "            </td>\n"
           "        </tr>\n"
           "    </tbody>\n"
           "</table>";
}

py::object os_path(const char* name) { return py::module_::import("os.path").attr(name); }

bool is_true(const py::handle& value) { return value.ptr() == Py_True; }

// Query values must not add or end query parameters of the link.
std::string query_value(const py::handle& value) {
    return py::str(py::module_::import("urllib.parse").attr("quote")(py::str(value), "safe"_a = ""));
}

std::string html_escape(const py::handle& value) {
    return py::str(py::module_::import("html").attr("escape")(py::str(value)));
}

void write_text(const py::object& path, const py::object& text, const char* encoding) {
    py::object file = encoding ? py::module_::import("builtins").attr("open")(path, "w", "encoding"_a = encoding)
                               : py::module_::import("builtins").attr("open")(path, "w");
    py::object close = file.attr("close");
    try {
        file.attr("write")(text);
    } catch (...) {
        close();
        throw;
    }
    close();
}

py::object pad_number(py::object number) { return py::str(number).attr("zfill")(3); }

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
    py::object group = parser.attr("add_argument_group")("Tolvi");
    if (py::bool_(legacy_cli)) {
        group.attr("add_argument")("-tolvi", "action"_a = "store_true", "dest"_a = "tolvi", "default"_a = false,
                                   "help"_a = "Generate tolvi report");
        group.attr("add_argument")("-tolvi_dir", "type"_a = py::module_::import("builtins").attr("str"),
                                   "dest"_a = "tolvi_directory", "metavar"_a = "",
                                   "default"_a = glue::late("halvo.utils.parser", "SUPPRESS"),
                                   "help"_a = "Specify an alternative location for the tolvi file");
    } else {
        group.attr("add_argument")("--tolvi", "nargs"_a = "?", "dest"_a = "tolvi", "metavar"_a = "DIR",
                                   "default"_a = false,
                                   "help"_a = "Generate tolvi report in the provided location. If used as a flag, "
                                              "generates tolvi reports runtime directory");
    }
    return parser;
}

// The report target: false for none, True for the run-information
// directory only, a text for a directory that receives copies.
py::object resolve_target(const py::object& args) {
    py::object target = args.attr("tolvi");
    if (target.is_none()) {
        target = py::bool_(true);
    }
    if (is_true(target) && py::hasattr(args, "tolvi_directory")) {
        target = args.attr("tolvi_directory");
    }
    return target;
}

std::string case_link(const std::string& prisq_url, const py::handle& task, const py::handle& section) {
    if (prisq_url.empty() || prisq_url.rfind("http", 0) != 0) {
        return prisq_url;
    }
    // Joined, not formatted: braces in the run's link are no fields.
    py::str link(prisq_url + "&t=" + query_value(task.attr("id")) + "&tc=" + query_value(section.attr("name")) +
                 "&top=tc");
    return py::str(link.attr("replace")("resultsviewer.faces", "CLLogViewer.jsp"));
}

// A section that never reported its result did not finish; a case without
// entry would count it as passed.
std::string result_text(const py::handle& section) {
    py::object result = section.attr("result");
    return result.is_none() ? "errored" : glue::str(result);
}

py::list build_suites(const py::module_& writer, const py::object& tree, const std::string& prisq_url) {
    py::list suites;
    std::size_t tkcount = 0;
    for (auto task : tree.attr("tasks")) {
        ++tkcount;
        py::list cases;
        std::size_t tccount = 0;
        for (auto section : task.attr("sections")) {
            ++tccount;
            std::string name = glue::str(pad_number(py::int_(tccount))) + "_" + glue::str(section.attr("name"));
            py::object testcase = writer.attr("TestCase")(name, "classname"_a = py::none(),
                                                          "elapsed_sec"_a = section.attr("runtime"),
                                                          "stdout"_a = kStdout, "stderr"_a = kStderr);
            std::string prisq_msg = " Please see the prisq link to view the log: " + case_link(prisq_url, task, section);
            std::string result = result_text(section);
            std::string msg = "Test " + result;
            if (result == "failed") {
                testcase.attr("add_failure_info")(msg, prisq_msg);
            } else if (result == "errored" || result == "aborted") {
                testcase.attr("add_error_info")(msg, prisq_msg);
            } else if (result == "skipped" || result == "blocked") {
                testcase.attr("add_skipped_info")(msg, prisq_msg);
            }
            cases.append(testcase);
        }
        suites.append(writer.attr("TestSuite")(std::to_string(tkcount) + "_" + glue::str(task.attr("name")), cases));
    }
    return suites;
}

void post_job(py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    self.attr("tolvi") = resolve_target(runtime.attr("args"));
    py::object target = self.attr("tolvi");
    if (!py::bool_(target)) {
        return;
    }

    py::module_ writer;
    try {
        writer = py::module_::import("junit_xml");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        logger.error("Tolvi XML generation cannot be enabled while the junit-xml package is not installed\n"
                     "(install it with: pip install junit-xml)");
        return;
    }

    py::object tree = job.attr("details")();
    if (!py::bool_(tree)) {
        glue::raise(PyExc_RuntimeError, "No result tree: cannot generate the Tolvi report files");
    }
    py::object vorlith = runtime.attr("vorlith");
    // A component that has no link holds None or lacks the attribute.
    py::object log_url = glue::attr_or(vorlith, "log_url", py::str(""));
    std::string prisq_url = log_url.is_none() ? "" : glue::str(log_url);

    logger.info("Generating Tolvi report files");
    py::list suites = build_suites(writer, tree, prisq_url);

    py::object directory = vorlith.attr("vorlith_dir");
    py::object join = os_path("join");
    py::object xml_path = join(directory, "tolvi.xml");
    // The writer declares UTF-8 in the document: the bytes must match it.
    write_text(xml_path, writer.attr("to_xml_report_string")(suites, "encoding"_a = "UTF-8"), "utf-8");

    std::string name = html_escape(tree.attr("name"));
    std::string title = prisq_url.empty() ? name : "<a href=\"" + html_escape(py::str(prisq_url)) + "\">" + name + "</a>";
    std::string icon = glue::str(glue::late(kModule, "ICON_BASE_URL")) + "/brennix/reports.png";
    py::object summary = py::str(summary_template(icon))
                             .attr("format")("title"_a = title, "results"_a = tree.attr("summary"));
    py::object html_path = join(directory, "report.html");
    write_text(html_path, summary, nullptr);

    if (is_true(target)) {
        return;
    }
    if (!py::bool_(os_path("exists")(target))) {
        glue::late("halvo.brevin.utils", "makedirs")(target);
    }
    // Into the directory under each file's own name: a target that is a
    // file must not be overwritten by the reports.
    py::object copy = py::module_::import("shutil").attr("copy");
    copy(xml_path, join(target, "tolvi.xml"));
    copy(html_path, join(target, "report.html"));
}

}  // namespace

PYBIND11_MODULE(tolvi, m) {
    glue::init_module(m);
    py::module_::import("halvo.utils.parser");
    py::module_::import("halvo.brevin.utils");
    py::object BasePlugin = py::module_::import("halvo.brevin.plugins.bases").attr("BasePlugin");

    // The web server that serves the report icon (scheme and host).
    m.attr("ICON_BASE_URL") = "http://localhost";
    m.attr("pad_number") = glue::function("pad_number(number)", pad_number);

    glue::ClassBuilder plugin(m, "TolviPlugin", py::make_tuple(BasePlugin));
    plugin.def_classmethod("configure_parser(cls, parser, legacy_cli=True)", configure_parser)
        .def("post_job(self, job)", post_job);
    plugin.finish();
}
