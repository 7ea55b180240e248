// Run-information component for runs a build server starts: unless told
// otherwise, the archive and run-information directories live in a fresh
// temporary directory that the clean-up removes again.
#include <string>

#include "glue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

py::object os_path(const char* name) { return py::module_::import("os.path").attr(name); }

// The same string is used for building the callable and for the first line of its docstring, so a
// changed parameter or default shows up in both.
const char* const kConfigureParser = "configure_parser(cls, parser, legacy_cli=True)";
const char* const kConfigureParserDoc =
    "Extends the base's options with the archive-file option, which gives the\n"
    "explicit location and path where the archive file is to be stored.";

// `fn` with a text after its signature line (where `inspect` still finds the
// signature): glue::function gives a callable the signature line only.
py::object documented(const py::object& fn, const std::string& declaration, const std::string& text) {
    // Turns off pybind11's generated signature while this object is in scope. Otherwise that line
    // would come first in the docstring, and Python looks for the signature only at the very
    // start.
    py::options options;
    options.disable_function_signatures();
    std::string doc = declaration + "\n--\n\n" + text;
    std::string name = py::str(fn.attr("__name__"));
    // The wrapper holds its own reference to `fn` and forwards positional and keyword arguments
    // unchanged, so defaults and argument errors still come from `fn`.
    return py::cpp_function([fn](py::args args, py::kwargs kwargs) { return fn(*args, **kwargs); },
                            py::name(name.c_str()), py::doc(doc.c_str()));
}

py::object as_classmethod(const py::object& fn) {
    PyObject* method = PyClassMethod_New(fn.ptr());
    if (!method) {
        throw py::error_already_set();
    }
    // PyClassMethod_New returns a new reference, so it is stolen here; borrowing it would leak one
    // count.
    return py::reinterpret_steal<py::object>(method);
}

// The given value when set (None and "" are not), else the fallback, which
// is only evaluated then.
template <class Fallback>
py::object first_set(py::object given, Fallback fallback) {
    // The test is Python truthiness, so 0 or an empty container also counts as unset. The
    // fallback's result is returned untested, even if it is None.
    return py::bool_(given) ? given : py::object(fallback());
}

py::object configure_parser(const glue::ClassRef& cls, py::object klass, py::object parser, py::object legacy_cli) {
    py::object options = cls.super(klass).attr("configure_parser")(parser, legacy_cli);
    // The fixed `dest` lets `construct` read `args.archive_file` however the option is spelled,
    // and the None default lets its lookup fall through.
    options.attr("add_argument")(glue::option(py::bool_(legacy_cli), "archive_file"), "dest"_a = "archive_file",
                                 "type"_a = py::module_::import("builtins").attr("str"), "metavar"_a = "",
                                 "default"_a = py::none(), "help"_a = "specific path/file to store archive as");
    return options;
}

void construct(const glue::ClassRef& cls, py::object self, py::object runtime, py::object archive_file,
               py::object archive_dir, py::object vorlith_dir, py::dict kwargs) {
    py::object tempdir = py::module_::import("tempfile").attr("TemporaryDirectory")("prefix"_a = "brevin_");
    // Stored on the instance because `cleanup` needs it, and because a TemporaryDirectory deletes
    // its directory once the object is collected.
    self.attr("tempdir") = tempdir;
    py::object base = tempdir.attr("name");
    // The argument wins, then the runtime's args, then the temporary directory. With
    // archive_dir="" and args.archive_dir=None, a base of /tmp/brevin_x gives
    // /tmp/brevin_x/archive. Only the path is built here; nothing creates the subdirectory.
    archive_dir = first_set(archive_dir, [&] {
        return first_set(runtime.attr("args").attr("archive_dir"),
                         [&] { return os_path("join")(base, "archive"); });
    });
    vorlith_dir = first_set(vorlith_dir, [&] {
        return first_set(runtime.attr("args").attr("vorlith_dir"),
                         [&] { return os_path("join")(base, "vorlith"); });
    });
    cls.super(self).attr("__init__")("runtime"_a = runtime, "archive_dir"_a = archive_dir,
                                     "vorlith_dir"_a = vorlith_dir, **kwargs);
    // Has to follow the base constructor, since it reads `self.runtime` and, as last resort, the
    // `archive_file` already on the instance, neither of which is set earlier in this function.
    self.attr("archive_file") = first_set(archive_file, [&] {
        return first_set(self.attr("runtime").attr("args").attr("archive_file"),
                         [&] { return self.attr("archive_file"); });
    });
}

void cleanup(py::object self) {
    if (py::bool_(self.attr("no_archive"))) {
        return;
    }
    // Deletes the whole temporary tree, including default subdirectories; directories given
    // explicitly elsewhere are not touched.
    self.attr("tempdir").attr("cleanup")();
}

}  // namespace

PYBIND11_MODULE(brennix, m) {
    glue::init_module(m);
    py::object Vorlith = glue::import_name("halvo.brevin.vorlith.base", "Vorlith");
    m.attr("Vorlith") = Vorlith;

    glue::ClassBuilder vorlith(m, "BrennixVorlith", py::make_tuple(Vorlith));
    glue::ClassRef cls = vorlith.ref();
    // `cls` is captured by value because the callable outlives this init function.
    py::object hook = glue::function(
        kConfigureParser,
        [cls](py::object klass, py::object parser, py::object legacy_cli) {
            return configure_parser(cls, klass, parser, legacy_cli);
        },
        "BrennixVorlith");
    vorlith
        .attr("configure_parser", as_classmethod(documented(hook, kConfigureParser, kConfigureParserDoc)))
        .def("__init__(self, runtime, archive_file=None, archive_dir=None, vorlith_dir=None, **kwargs)",
             [cls](py::object self, py::object runtime, py::object archive_file, py::object archive_dir,
                   py::object vorlith_dir, py::dict kwargs) {
                 construct(cls, self, runtime, archive_file, archive_dir, vorlith_dir, kwargs);
             })
        .def("cleanup(self)", cleanup);
    vorlith.finish();
}
