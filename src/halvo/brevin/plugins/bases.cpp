// BasePlugin: stage dispatch by declared parameters, error records shared
// by the job process and its forked task processes, plugin option parsing.
#include <unistd.h>

#include <cctype>
#include <optional>

#include "glue.hpp"

namespace py = pybind11;

namespace {

const glue::Logger logger("halvo.brevin.plugins.bases");

py::object stages(const char* name) { return glue::late("halvo.brevin.plugins.stages", name); }

bool is_task_scope(const py::object& stage) { return stage.attr("scope").is(stages("Scope").attr("task")); }

std::string printable(const py::object& plugin) { return glue::str(plugin); }

std::string capitalized(std::string text) {
    if (!text.empty()) {
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// The named positional parameters of `method` as found on the plugin; for
// an ordinary method the instance counts, catch-alls and keyword-only never.
std::size_t positional_count(const py::object& method) {
    return py::len(py::module_::import("inspect").attr("getfullargspec")(method).attr("args"));
}

void run_stage(py::object self, py::object obj, py::object stage_in, py::object reporter) {
    py::object stage = stages("PluginStage")(stage_in);
    std::string stage_name = py::str(stage.attr("name"));

    if (!py::bool_(self.attr("enabled"))) {
        logger.debug("Plugin " + printable(self) + " disabled - skipping " + stage_name);
        return;
    }

    std::string context_type = std::string(py::bool_(stage.attr("is_pre")) ? "Pre" : "Post") +
                               capitalized(py::str(stage.attr("scope").attr("value"))) + "Plugin";
    self.attr("context_type") = context_type;
    std::string uid_text = context_type + "-" + glue::str(self.attr("index"));
    py::object TestableId = glue::late("halvo.results.context", "TestableId");
    using namespace pybind11::literals;
    self.attr("uid") = is_task_scope(stage) ? TestableId(uid_text, "parent"_a = obj) : TestableId(uid_text);

    std::string method_name = py::str(stage.attr("value"));
    py::object method = glue::attr_or(self, method_name.c_str(), py::object());
    if (!method || !py::bool_(method)) {
        return;
    }

    logger.debug("Running plugin " + printable(self) + ": " + stage_name);
    std::optional<py::error_already_set> passing;
    try {
        std::size_t count = positional_count(method);
        if (count >= 3) {
            method(obj, reporter);
        } else if (count == 2) {
            method(obj);
        } else {
            method();
        }
    } catch (py::error_already_set& e) {
        if (glue::is_ordinary(e)) {
            try {
                glue::HandlingScope handling(e);
                self.attr("error_handler")(stage, e.value());
            } catch (py::error_already_set& failed) {
                passing = failed;
            }
        } else {
            passing = e;
        }
    }
    {
        // The reporter is stopped whatever happened; an error here wins,
        // chained to the one passing on as a Python finally block would do.
        std::optional<glue::HandlingScope> handling;
        if (passing) {
            handling.emplace(*passing);
        }
        if (py::bool_(reporter.attr("started"))) {
            reporter.attr("stop")();
        }
    }
    if (passing) {
        throw *passing;
    }
    logger.debug("Finished running plugin " + printable(self) + ": " + stage_name);
}

}  // namespace

PYBIND11_MODULE(bases, m) {
    glue::init_module(m);
    // Read again at call time (so they may be replaced), but loaded with the module.
    py::module_::import("halvo.brevin.plugins.stages");
    py::module_::import("halvo.results.context");
    py::module_::import("halvo.brevin.utils");
    py::object Component = py::module_::import("halvo.brevin.base").attr("Component");

    glue::ClassBuilder plugin(m, "BasePlugin", py::make_tuple(Component));
    glue::ClassRef cls = plugin.ref();

    plugin
        .def("__init__(self, runtime)",
             [cls](py::object self, py::object runtime) {
                 cls.super(self).attr("__init__")(runtime);
                 self.attr("index") = py::len(runtime.attr("plugins")) + 1;
                 self.attr("enabled") = true;
                 self.attr("errors") = self.attr("runtime").attr("synchro").attr("dict")();
             })
        .def_property("name", [](py::object self) { return py::type::of(self).attr("__name__"); })
        .def_static("fmt_stage_name(stage)",
                    [](py::object stage) {
                        std::string value = py::str(stage.attr("value"));
                        return is_task_scope(stage) ? std::to_string(getpid()) + "-" + value : value;
                    })
        .def("error_handler(self, stage, e)",
             [](py::object self, py::object stage, py::object) {
                 py::object key = self.attr("fmt_stage_name")(stage);
                 py::object exc_info = py::module_::import("sys").attr("exc_info")();
                 py::object filter = glue::late("halvo.brevin.utils", "filter_exception");
                 self.attr("errors")[key] = filter(*exc_info);
                 logger.error("Caught error in plugin '" + glue::str(self.attr("name")) + "':\n\n" +
                              glue::str(self.attr("errors")[key]));
             })
        .def("has_errors(self, stage=None)",
             [](py::object self, py::object stage) -> bool {
                 py::object errors = self.attr("errors");
                 if (stage.is_none()) {
                     return py::len(errors) > 0;
                 }
                 return py::bool_(errors.attr("get")(self.attr("fmt_stage_name")(stage)));
             })
        .def("parse_args(self)",
             [](py::object self) {
                 py::object parser = self.attr("parser");
                 if (!py::bool_(parser)) {
                     return;
                 }
                 py::module_ sys = py::module_::import("sys");
                 py::object argv = sys.attr("argv");
                 // Slices, so an empty argument list is no error.
                 py::tuple parsed = parser.attr("parse_known_args")(argv[py::slice(1, {}, {})]);
                 self.attr("args") = parsed[0];
                 py::list remaining(argv[py::slice({}, 1, {})]);
                 for (auto arg : parsed[1]) {
                     remaining.append(arg);
                 }
                 sys.attr("argv") = remaining;
             })
        .def("run(self, obj, stage, reporter)", run_stage);
    plugin.finish();
}
