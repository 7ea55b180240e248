// The vocabulary of plugin stages. A stage's value is also the name of the
// plugin method that implements it.
#include "glue.hpp"

namespace py = pybind11;

namespace {

// With the start position 0, rfind can match only at index 0, so this tests the prefix without
// searching the rest of the text.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string value_of(const py::object& member) { return py::str(member.attr("value")); }

// Works on its own copy and changes one occurrence at most; text without a match comes back as it
// was.
std::string replace_first(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

PYBIND11_MODULE(stages, m) {
    // Only the marker: this module holds the two enumerations and nothing else.
    m.attr("__brevin_infra__") = true;
    py::object enum_base = glue::import_name("enum", "Enum");

    glue::ClassBuilder scope(m, "Scope", py::make_tuple(enum_base));
    // These values must equal what follows the last underscore in the stage values, because
    // PluginStage.scope looks its member up by that suffix.
    scope.attr("job", py::str("job")).attr("task", py::str("task"));
    scope.finish();

    glue::ClassBuilder stage(m, "PluginStage", py::make_tuple(enum_base));
    stage.attr("pre_job", py::str("pre_job"))
        .attr("post_job", py::str("post_job"))
        .attr("pre_task", py::str("pre_task"))
        .attr("post_task", py::str("post_task"))
        .def_property("is_pre", [](py::object self) { return starts_with(value_of(self), "pre"); })
        .def_property("is_post", [](py::object self) { return starts_with(value_of(self), "post"); })
        .def_property("scope",
                      [](py::object self) {
                          std::string value = value_of(self);
                          // For "pre_job" the underscore is at 3, so substr(4) gives "job" and the
                          // call returns Scope.job.
                          return glue::late("halvo.brevin.plugins.stages", "Scope")(
                              value.substr(value.rfind('_') + 1));
                      })
        .def_property("counterpart", [](py::object self) {
            std::string value = value_of(self);
            bool pre = starts_with(value, "pre");
            std::string other = pre ? replace_first(value, "pre", "post") : replace_first(value, "post", "pre");
            // Calling the enum class with a value returns the existing member, so "pre_task"
            // yields post_task; a stage without its twin would raise ValueError here.
            return py::type::of(self)(other);
        });
    stage.finish();
}
