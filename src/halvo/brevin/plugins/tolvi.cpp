// TolviPlugin: after the job, on request, the result tree becomes a JUnit-XML
// file (one suite per task, one case per top-level section) and an HTML
// summary fragment, both in the run-information directory and optionally
// copied into a directory the user names.
#include <string>
#include <vector>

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
    return glue::str(py::module_::import("html").attr("escape")(py::str(value)));
}

py::object pad_number(py::object number) { return py::str(number).attr("zfill")(3); }

// A case's count as pad_number gives it for a count: at least three digits.
std::string padded_count(std::size_t count) {
    std::string number = std::to_string(count);
    number.insert(0, number.size() < 3 ? 3 - number.size() : 0, '0');
    return number;
}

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
    py::str link(prisq_url + "&t=" + query_value(glue::field(task, "id")) + "&tc=" + query_value(glue::field(section, "name")) +
                 "&top=tc");
    return py::str(link.attr("replace")("resultsviewer.faces", "CLLogViewer.jsp"));
}

// A section that never reported its result did not finish; a case without
// entry would count it as passed.
std::string result_text(const py::handle& section) {
    py::object result = glue::field(section, "result");
    return result.is_none() ? "errored" : glue::str(result);
}

// ---------------------------------------------------------------- JUnit XML

// The document is the one the junit-xml package renders (element tree, then a
// pretty-printing DOM pass with tabs), written here straight to the file so
// that a big run neither builds nor re-parses a whole document in memory.

// Characters that package drops from the document.
bool dropped(char32_t c) {
    if (c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x84) || (c >= 0x86 && c <= 0x9F) ||
        (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDDF)) {
        return true;
    }
    return (c & 0xFFFE) == 0xFFFE;  // U+xFFFE and U+xFFFF of every plane
}

// Escaped as the DOM pass writes it. Tab, LF and CR in attribute values stay
// character references: written raw, a reader turns them into blanks and a
// name or message loses its line breaks.
void append_escaped(std::string& out, const std::string& utf8, bool attribute) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p < end) {
        unsigned char lead = *p;
        int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (int i = 1; i < length && p + i < end; ++i) {
            c = (c << 6) | (p[i] & 0x3F);
        }
        const char* bytes = reinterpret_cast<const char*>(p);
        p += length;
        if (dropped(c) && !(attribute && c == 0x0D)) {
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\t': out += attribute ? "&#9;" : "\t"; break;
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            case '\r': out += attribute ? "&#13;" : "\r"; break;
            default: out.append(bytes, length);
        }
    }
}

class XmlFile {
  public:
    explicit XmlFile(py::object file) : write_(file.attr("write")) {}

    XmlFile& raw(const std::string& text) {
        buffer_ += text;
        return *this;
    }
    XmlFile& text(const std::string& value) {
        append_escaped(buffer_, value, false);
        return *this;
    }
    XmlFile& attr(const char* name, const std::string& value) {
        buffer_ += ' ';
        buffer_ += name;
        buffer_ += "=\"";
        append_escaped(buffer_, value, true);
        buffer_ += '"';
        return *this;
    }
    // Flushed in blocks: memory stays flat in the size of the document.
    void flush(bool all = false) {
        if (buffer_.size() >= (1u << 20) || (all && !buffer_.empty())) {
            write_(py::str(buffer_));
            buffer_.clear();
        }
    }

  private:
    py::object write_;
    std::string buffer_;
};

enum class Entry { none, failure, error, skipped };

Entry entry_of(const std::string& result) {
    if (result == "failed") {
        return Entry::failure;
    }
    if (result == "errored" || result == "aborted") {
        return Entry::error;
    }
    if (result == "skipped" || result == "blocked") {
        return Entry::skipped;
    }
    return Entry::none;
}

// A task that errored or aborted before any of its testcases finished would
// otherwise be a clean suite: one more case, named "<nnn>_task_<result>",
// carries an error entry that names what happened.
struct OutcomeCase {
    bool present = false;
    std::string result, reason, output;
};

// A testcase that ended by itself: the job process's outcome for a task that
// did not finish gives the testcases it cut off a reason.
bool any_finished_testcase(const py::handle& task) {
    for (auto section : glue::field(task, "sections")) {
        if (glue::str(glue::attr_or(section, "type", py::none())) == "Testcase" &&
            !glue::field(section, "result").is_none() && glue::attr_or(section, "reason", py::none()).is_none()) {
            return true;
        }
    }
    return false;
}

OutcomeCase outcome_case(const py::handle& task) {
    OutcomeCase outcome;
    py::object own = glue::attr_or(task, "result", py::none());
    outcome.result = own.is_none() ? "" : glue::str(own);
    if ((outcome.result != "errored" && outcome.result != "aborted") || any_finished_testcase(task)) {
        return outcome;
    }
    outcome.present = true;
    // The outcome's reason, else the first line of the task's first detail
    // (what the error handler or the harness reported).
    py::list details = glue::attr_or(task, "details", py::list());
    py::object reason = glue::attr_or(task, "reason", py::none());
    if (!reason.is_none()) {
        outcome.reason = glue::str(reason);
    } else if (py::len(details) > 0) {
        outcome.reason = glue::str(py::str(details[0]).attr("splitlines")()[py::int_(0)]);
    } else {
        outcome.reason = "the task " + outcome.result;
    }
    outcome.output = py::len(details) > 0 ? glue::str(py::str("\n").attr("join")(details)) : outcome.reason;
    return outcome;
}

// What a suite's opening tag and the document's totals count.
struct SuiteCounts {
    long errors = 0, failures = 0, skipped = 0, tests = 0;
    py::object time = py::int_(0);  // summed as the package sums: only true elapsed values
    OutcomeCase outcome;
};

SuiteCounts count_suite(const py::handle& task) {
    SuiteCounts counts;
    counts.outcome = outcome_case(task);
    if (counts.outcome.present) {
        ++counts.tests;
        ++counts.errors;
    }
    for (auto section : glue::field(task, "sections")) {
        ++counts.tests;
        switch (entry_of(result_text(section))) {
            case Entry::failure: ++counts.failures; break;
            case Entry::error: ++counts.errors; break;
            case Entry::skipped: ++counts.skipped; break;
            case Entry::none: break;
        }
        py::object elapsed = glue::field(section, "runtime");
        if (py::bool_(elapsed)) {
            counts.time = counts.time + elapsed;
        }
    }
    return counts;
}

void write_case(XmlFile& xml, const std::string& name, const py::object& elapsed, Entry entry, const std::string& message,
                const std::string& output) {
    xml.raw("\t\t<testcase").attr("name", name);
    if (py::bool_(elapsed)) {
        xml.attr("time", py::str(py::str("%f").attr("__mod__")(elapsed)));
    }
    xml.raw(">\n");
    static const char* const tags[] = {"", "failure", "error", "skipped"};
    if (entry != Entry::none) {
        const char* tag = tags[static_cast<int>(entry)];
        xml.raw("\t\t\t<").raw(tag).attr("type", tag).attr("message", message).raw(">");
        xml.text(output).raw("</").raw(tag).raw(">\n");
    }
    xml.raw("\t\t\t<system-out>").text(kStdout).raw("</system-out>\n");
    xml.raw("\t\t\t<system-err>").text(kStderr).raw("</system-err>\n");
    xml.raw("\t\t</testcase>\n");
}

// One suite per task ("<n>_<task name>"), one case per top-level section
// ("<nnn>_<section name>"), with the entry its result asks for.
void write_report(const py::object& file, const py::object& tree, const std::string& prisq_url) {
    py::list tasks(glue::field(tree, "tasks"));
    std::vector<SuiteCounts> suites;
    suites.reserve(py::len(tasks));
    for (auto task : tasks) {
        suites.push_back(count_suite(task));
    }
    XmlFile xml(file);
    xml.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites");
    if (suites.empty()) {
        xml.raw("/>\n").flush(true);
        return;
    }
    SuiteCounts total;
    py::object to_float = py::module_::import("builtins").attr("float");
    for (const auto& counts : suites) {
        total.errors += counts.errors;
        total.failures += counts.failures;
        total.tests += counts.tests;
        // The document's total adds the suites' time attributes read back.
        total.time = total.time + to_float(py::str(counts.time));
    }
    xml.attr("disabled", "0").attr("errors", std::to_string(total.errors)).attr("failures", std::to_string(total.failures));
    xml.attr("tests", std::to_string(total.tests)).attr("time", py::str(total.time)).raw(">\n");

    std::size_t tkcount = 0;
    glue::EndDeadline deadline;
    for (auto task : tasks) {
        const SuiteCounts& counts = suites[tkcount++];
        xml.raw("\t<testsuite").attr("disabled", "0").attr("errors", std::to_string(counts.errors));
        xml.attr("failures", std::to_string(counts.failures));
        xml.attr("name", std::to_string(tkcount) + "_" + glue::str(glue::field(task, "name")));
        xml.attr("skipped", std::to_string(counts.skipped)).attr("tests", std::to_string(counts.tests));
        xml.attr("time", py::str(counts.time));
        if (counts.tests == 0) {
            xml.raw("/>\n");
            continue;
        }
        xml.raw(">\n");
        std::size_t tccount = 0;
        for (auto section : glue::field(task, "sections")) {
            deadline.check();
            ++tccount;
            std::string name = padded_count(tccount) + "_" + glue::str(glue::field(section, "name"));
            std::string result = result_text(section);
            std::string output = " Please see the prisq link to view the log: " + case_link(prisq_url, task, section);
            write_case(xml, name, glue::field(section, "runtime"), entry_of(result), "Test " + result, output);
            xml.flush();
        }
        if (counts.outcome.present) {
            // No time of its own: the suite's time is the sum of its cases.
            std::string name = padded_count(++tccount) + "_task_" + counts.outcome.result;
            write_case(xml, name, py::int_(0), Entry::error, "Task " + counts.outcome.result + ": " + counts.outcome.reason,
                       counts.outcome.output);
        }
        xml.raw("\t</testsuite>\n");
    }
    xml.raw("</testsuites>\n").flush(true);
}

void post_job(py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    self.attr("tolvi") = resolve_target(runtime.attr("args"));
    py::object target = self.attr("tolvi");
    if (!py::bool_(target)) {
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
    py::object directory = vorlith.attr("vorlith_dir");
    py::object join = os_path("join");
    py::object xml_path = join(directory, "tolvi.xml");
    // The document declares UTF-8: the bytes must match it.
    glue::replace_file_with(xml_path, "utf-8", [&](const py::object& stream) { write_report(stream, tree, prisq_url); });

    std::string name = html_escape(glue::field(tree, "name"));
    std::string title = prisq_url.empty() ? name : "<a href=\"" + html_escape(py::str(prisq_url)) + "\">" + name + "</a>";
    std::string icon = glue::str(glue::late(kModule, "ICON_BASE_URL")) + "/brennix/reports.png";
    py::object summary = py::str(summary_template(icon))
                             .attr("format")("title"_a = title, "results"_a = tree.attr("summary"));
    py::object html_path = join(directory, "report.html");
    glue::replace_file(html_path, summary, "utf-8");  // in any locale, as every text file of the run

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
    py::object BasePlugin = glue::import_name("halvo.brevin.plugins.bases", "BasePlugin");

    // The web server that serves the report icon (scheme and host).
    m.attr("ICON_BASE_URL") = "http://localhost";
    m.attr("pad_number") = glue::function("pad_number(number)", pad_number);

    glue::ClassBuilder plugin(m, "TolviPlugin", py::make_tuple(BasePlugin));
    plugin.def_classmethod("configure_parser(cls, parser, legacy_cli=True)", configure_parser)
        .def("post_job(self, job)", post_job);
    plugin.finish();
}
