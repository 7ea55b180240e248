// BasePlugin: stage dispatch by declared parameters, error records shared
// by the job process and its forked task processes, plugin option parsing.
#include <unistd.h>

#include <cctype>
#include <optional>
#include <vector>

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

// What the dispatch derives from a stage member. A stage's properties follow
// from its value alone, so they are worked out once per member and process.
struct StageFacts {
    py::object member;
    std::string name;
    std::string value;
    py::str method;  // the value as the name of the stage method
    py::str context_type;
    bool task_scope;
};

// Names the dispatch reads and sets on every run, made once (attr("...")
// makes its text anew on every call).
struct Names {
    py::str enabled{"enabled"};
    py::str context_type{"context_type"};
    py::str uid{"uid"};
    py::str index{"index"};
    py::str dash{"-"};
    py::str stages{"halvo.brevin.plugins.stages"};
    py::str PluginStage{"PluginStage"};
    py::str context{"halvo.results.context"};
    py::str TestableId{"TestableId"};
    py::str errors{"errors"};
    py::str fmt_stage_name{"fmt_stage_name"};
    py::str changed_here{"changed_here"};
};

const Names& names() {
    static auto* known = new Names();  // outlives the interpreter on purpose
    return *known;
}

const StageFacts& facts_of(const py::object& stage) {
    static auto* known = new std::vector<StageFacts>();  // outlives the interpreter on purpose
    for (const auto& facts : *known) {
        if (facts.member.is(stage)) {
            return facts;
        }
    }
    StageFacts facts;
    facts.member = stage;
    facts.name = py::str(stage.attr("name"));
    facts.value = py::str(stage.attr("value")).cast<std::string>();
    facts.method = py::str(facts.value);
    facts.context_type = py::str(std::string(py::bool_(stage.attr("is_pre")) ? "Pre" : "Post") +
                                 capitalized(py::str(stage.attr("scope").attr("value"))) + "Plugin");
    facts.task_scope = is_task_scope(stage);
    known->push_back(std::move(facts));
    return known->back();
}

// The stage as a member: a member of the enumeration stays itself, as the
// enumeration's own lookup would give it back.
py::object as_stage(const py::object& given) {
    py::object cls = glue::late(names().stages, names().PluginStage);
    if (py::type::of(given).is(cls)) {
        return given;
    }
    return cls(given);
}

// Call shapes. The count of named positional parameters follows from the
// function alone (for a method, from the function it binds: the instance
// counts either way), so it is kept per function and worked out for every
// stage method of a plugin class when a plugin is built in the job process;
// the forked tasks then find it instead of parsing signatures again.
glue::FunctionFacts<std::size_t>& shapes() {
    // getfullargspec does not follow wrapped functions. Outlives the interpreter on purpose.
    static auto* known = new glue::FunctionFacts<std::size_t>(256, false);
    return *known;
}

// The named positional parameters of `method` as found on the plugin; for
// an ordinary method the instance counts, catch-alls and keyword-only never.
std::size_t positional_count(const py::object& method) {
    return shapes().get(method, [&] {
        return py::len(py::module_::import("inspect").attr("getfullargspec")(method).attr("args"));
    });
}

// Learns the shape of every stage method the class defines, without running
// any descriptor: only plain functions are looked at. A failure here is left
// for the dispatch, which inspects inside its guarded region.
void learn_shapes(const py::handle& cls) {
    for (auto member : stages("PluginStage")) {
        py::str name = py::str(member.attr("value"));
        PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
        if (found == nullptr) {
            continue;
        }
        py::handle function =
            PyInstanceMethod_Check(found) ? py::handle(PyInstanceMethod_GET_FUNCTION(found)) : py::handle(found);
        if (!PyCFunction_Check(function.ptr()) && !PyFunction_Check(function.ptr())) {
            continue;
        }
        try {
            positional_count(py::reinterpret_borrow<py::object>(function));
        } catch (py::error_already_set& e) {
            if (!glue::is_ordinary(e)) {
                throw;
            }
        }
    }
}

void run_stage(py::object self, py::object obj, py::object stage_in, py::object reporter) {
    py::object stage = as_stage(stage_in);
    const StageFacts& facts = facts_of(stage);

    const Names& name = names();
    if (!py::bool_(self.attr(name.enabled))) {
        logger.debug_lazy([&] { return "Plugin " + printable(self) + " disabled - skipping " + facts.name; });
        return;
    }

    self.attr(name.context_type) = facts.context_type;
    py::str uid_text = facts.context_type + name.dash + py::str(self.attr(name.index));
    py::object TestableId = glue::late(name.context, name.TestableId);
    using namespace pybind11::literals;
    self.attr(name.uid) = facts.task_scope ? TestableId(uid_text, "parent"_a = obj) : TestableId(uid_text);

    py::object method = glue::attr_or(self, facts.method, py::object());
    if (!method || !py::bool_(method)) {
        return;
    }

    logger.debug_lazy([&] { return "Running plugin " + printable(self) + ": " + facts.name; });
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
    logger.debug_lazy([&] { return "Finished running plugin " + printable(self) + ": " + facts.name; });
}

std::string error_key(const py::object& stage) {
    const StageFacts& facts = facts_of(stage);
    return facts.task_scope ? std::to_string(getpid()) + "-" + facts.value : facts.value;
}

}  // namespace

PYBIND11_MODULE(bases, m) {
    glue::init_module(m);
    // Read again at call time (so they may be replaced), but loaded with the module.
    py::module_::import("halvo.brevin.plugins.stages");
    py::module_::import("halvo.results.context");
    py::module_::import("halvo.brevin.utils");
    py::object Component = glue::import_name("halvo.brevin.base", "Component");

    glue::ClassBuilder plugin(m, "BasePlugin", py::make_tuple(Component));
    glue::ClassRef cls = plugin.ref();

    plugin
        .def("__init__(self, runtime)",
             [cls](py::object self, py::object runtime) {
                 cls.super(self).attr("__init__")(runtime);
                 self.attr("index") = py::len(runtime.attr("plugins")) + 1;
                 self.attr("enabled") = true;
                 self.attr("errors") = self.attr("runtime").attr("synchro").attr("dict")();
                 learn_shapes(py::type::of(self));
             })
        .def_property("name", [](py::object self) { return py::type::of(self).attr("__name__"); })
        .def_static("fmt_stage_name(stage)",
                    [](py::object stage) { return error_key(stage); })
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
                 const Names& name = names();
                 py::object errors = self.attr(name.errors);
                 if (stage.is_none()) {
                     return py::len(errors) > 0;
                 }
                 py::object key = self.attr(name.fmt_stage_name)(stage);
                 // A task-stage key carries the id of the process that asks, and
                 // only that process writes it: when this process has stored
                 // nothing in the record, there is nothing under the key to fetch.
                 if (facts_of(stage).task_scope && glue::str(key) == error_key(stage)) {
                     py::object changed_here = glue::attr_or(errors, name.changed_here, py::object());
                     if (changed_here && !py::bool_(changed_here())) {
                         return false;
                     }
                 }
                 return py::bool_(errors.attr("get")(key));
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
