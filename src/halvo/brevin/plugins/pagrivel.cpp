// PagrivelPlugin: after the job, on request, one HTML page shows the job's
// results and, for every section below a task's top-level sections, that
// section's slice of its log file; optionally copied into a user directory.
#include <string>

#include "glue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "halvo.brevin.plugins.pagrivel";
const glue::Logger logger(kModule);

const char* const kVersionKeys[] = {"swversion", "hwversion", "fwversion", "tstversion"};
const char* const kNotAvailable = "Log not available: its file lies outside the run-information directory";

py::object os_path(const char* name) { return py::module_::import("os.path").attr(name); }

bool is_true(const py::handle& value) { return value.ptr() == Py_True; }

bool is_count(const py::handle& value) {
    return py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value) && value.cast<py::int_>() >= py::int_(0);
}

py::object get_overall_result(py::object summary) {
    py::module_ results = py::module_::import("halvo.results");
    py::object overall = results.attr("Passed");
    // Roll-up order is fixed; only the truth of each count matters.
    const std::pair<const char*, const char*> order[] = {
        {"failed", "Failed"}, {"errored", "Errored"}, {"aborted", "Aborted"}, {"blocked", "Blocked"}, {"skipped", "Skipped"}};
    for (const auto& [count, result] : order) {
        if (py::bool_(summary.attr(count))) {
            overall = overall + results.attr(result);
        }
    }
    return overall;
}

py::object convert_seconds_to_hhmmss(py::object seconds) {
    py::object span = py::module_::import("datetime").attr("timedelta")("seconds"_a = seconds);
    return py::str(span).attr("split")(".")[py::int_(0)];
}

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
    py::object group = parser.attr("add_argument_group")("HTML Logging");
    group.attr("add_argument")(py::bool_(legacy_cli) ? "-pagrivel" : "--pagrivel", "dest"_a = "pagrivel",
                               "nargs"_a = "?", "metavar"_a = "DIR", "default"_a = false,
                               "help"_a = "Directory to generate HTML logs in addition to any existing log files. \n"
                                          "Note - will increase archive size due to log duplication.");
    return parser;
}

// The page is meant to be published: a record may name a file of this run
// only, never pull another file of the machine into the page.
bool inside(const py::object& directory, const py::object& path) {
    py::object root = os_path("realpath")(directory);
    return os_path("commonpath")(py::make_tuple(root, os_path("realpath")(path))).equal(root);
}

// The text of one section's log slice: exactly the bytes the record names,
// decoded as a text-mode read would, never beyond the slice or the file.
py::object read_slice(const py::object& directory, const py::object& section, const py::object& logs) {
    py::object begin = logs["begin"];
    py::object size = logs["size"];
    if (!is_count(begin) || !is_count(size)) {
        glue::raise(PyExc_ValueError, "Invalid log slice of section " + glue::str(section.attr("fullid")) +
                                          ": begin " + glue::str(py::repr(begin)) + ", size " +
                                          glue::str(py::repr(size)));
    }
    py::object path = os_path("join")(directory, logs["file"]);
    if (!inside(directory, path)) {
        return py::str(kNotAvailable);
    }
    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
    py::object raw;
    glue::closing(file, [&] {
        file.attr("seek")(begin);
        raw = file.attr("read")(size);
    });
    py::module_ io = py::module_::import("io");
    return io.attr("TextIOWrapper")(io.attr("BytesIO")(raw)).attr("read")();
}

// A record without a size belongs to a section that never stopped (its
// task was cut off): it names no slice, so it shows none.
bool has_slice(const py::object& section, py::object& logs) {
    if (!py::hasattr(section, "logs")) {
        return false;
    }
    logs = section.attr("logs");
    return !logs.is_none() && py::bool_(logs.attr("__contains__")("size"));
}

py::dict collect_logs(const py::object& directory, const py::object& tree) {
    py::dict logs;
    for (auto task : tree.attr("tasks")) {
        for (auto case_ : task.attr("sections")) {
            py::dict metadata;
            py::object extra = case_.attr("extra");
            for (const char* key : kVersionKeys) {
                if (extra.contains(key)) {
                    metadata[key] = extra[key];
                }
            }
            if (py::len(metadata) > 0) {
                case_.attr("metadata") = metadata;
            }
            for (auto child : case_.attr("sections")) {
                py::object section = py::reinterpret_borrow<py::object>(child);
                py::object record;
                if (!has_slice(section, record)) {
                    continue;
                }
                py::object data = read_slice(directory, section, record);
                py::object entry = logs.attr("setdefault")(section.attr("fullid"), py::dict());
                entry["data"] = data;
                entry["height"] = (data.attr("count")("\n") + py::int_(2)) * py::int_(14);
            }
        }
    }
    return logs;
}

py::object render(const py::dict& page_info) {
    py::module_ jinja2 = py::module_::import("jinja2");
    py::object loader = jinja2.attr("PackageLoader")("halvo.brevin", "templates");
    // Section names, ids and log text come from outside: escape them all.
    py::object env = jinja2.attr("Environment")("loader"_a = loader, "autoescape"_a = true);
    env.attr("filters")["runtime_formatter"] = glue::late(kModule, "convert_seconds_to_hhmmss");
    return env.attr("get_template")("log_view_template.html").attr("render")(page_info);
}

void post_job(py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    self.attr("pagrivel") = runtime.attr("args").attr("pagrivel");
    if (self.attr("pagrivel").is_none()) {
        self.attr("pagrivel") = true;
    }
    py::object target = self.attr("pagrivel");
    if (!py::bool_(target)) {
        return;
    }
    logger.info("Generating HTML report file");

    py::object tree = job.attr("details")();
    if (!py::bool_(tree)) {
        glue::raise(PyExc_RuntimeError, "No result tree: cannot generate the HTML log page");
    }
    py::object directory = runtime.attr("directory");
    py::dict logs = collect_logs(directory, tree);

    py::object summary = tree.attr("summary");
    py::dict page_info;
    page_info["testsuite"] = tree;
    page_info["logs"] = logs;
    page_info["date"] = tree.attr("stoptime").attr("date")().attr("isoformat")();
    page_info["overall_result"] = py::str(glue::late(kModule, "get_overall_result")(summary)).attr("upper")();
    page_info["total_pass"] = summary.attr("passed") + summary.attr("passx");
    page_info["total_fail"] =
        summary.attr("failed") + summary.attr("errored") + summary.attr("aborted") + summary.attr("blocked");
    py::object page = render(page_info);

    py::object join = os_path("join");
    py::object filename = py::str(glue::percent("TaskLog.%s.html", job.attr("name")));
    py::object path = join(directory, filename);
    // The template declares UTF-8; the bytes must match it.
    py::object file = py::module_::import("builtins").attr("open")(path, "w", "encoding"_a = "utf-8");
    glue::closing(file, [&] { file.attr("write")(page); });

    if (is_true(target)) {
        return;
    }
    py::object copy_path = join(target, filename);
    py::object folder = os_path("dirname")(copy_path);
    if (!py::bool_(os_path("exists")(folder))) {
        glue::late("halvo.brevin.utils", "makedirs")(folder);
    }
    py::module_::import("shutil").attr("copyfile")(path, copy_path);
}

}  // namespace

PYBIND11_MODULE(pagrivel, m) {
    glue::init_module(m);
    py::module_::import("halvo.brevin.utils");
    py::module_::import("halvo.results");
    py::object BasePlugin = py::module_::import("halvo.brevin.plugins.bases").attr("BasePlugin");

    m.attr("get_overall_result") = glue::function("get_overall_result(summary)", get_overall_result);
    m.attr("convert_seconds_to_hhmmss") = glue::function("convert_seconds_to_hhmmss(seconds)", convert_seconds_to_hhmmss);

    glue::ClassBuilder plugin(m, "PagrivelPlugin", py::make_tuple(BasePlugin));
    plugin.def_classmethod("configure_parser(cls, parser, legacy_cli=True)", configure_parser)
        .def("post_job(self, job)", post_job);
    plugin.finish();
}
