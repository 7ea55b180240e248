// Manifest runner: starts a job inside the runtime a manifest describes by
// writing a bash script into a private temporary directory and running it.
// Source paths, the command words and the arguments are shell-quoted, and
// exported values keep only their references to variables, so the manifest,
// the profile and the user's arguments decide what the job command receives,
// never what the script itself does.
#include <fcntl.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "glue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "halvo.brevin.manifest.tesmaro";
const glue::Logger logger(kModule);

constexpr const char* kScriptTemplate =
    "#!/bin/bash\n\nset -e\n\n{environment_sources}\n\n{environment_vars}\n\n"
    "{command} {script_file} {script_arguments}\n\n";

// Host names are read from the module at call time so callers may replace them.
py::object attr(const char* name) { return glue::late(kModule, name); }

py::object quote(const py::handle& text) { return py::module_::import("shlex").attr("quote")(text); }

// The package, or None when it is not installed; only an import failure
// means "absent", any other error while importing it propagates.
py::object optional_import(const char* name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError)) {
            return py::none();
        }
        throw;
    }
}

py::object package_location(const py::object& package) {
    return py::module_::import("pathlib").attr("Path")(package.attr("__file__")).attr("parent");
}

// TCLLIBPATH grows by one entry; a value that is not text fails as it would in Python.
void append_tcl_lib_path(const py::object& environment, const py::object& lib) {
    py::object current = environment.attr("get")("TCLLIBPATH", "");
    py::object joined = current + py::str(" ") + lib;
    environment[py::str("TCLLIBPATH")] = joined.attr("strip")();
}

py::object update_runtime_ixia(py::object runtime) {
    // Looked up where it is used: a runtime that needs no variable needs no environment.
    auto environment = [&runtime]() { return runtime.attr("environment"); };

    py::object tcl = optional_import("tcl_zkt");
    if (!tcl.is_none()) {
        py::str location(package_location(tcl));
        py::object versions = tcl.attr("versions");
        std::size_t count = py::len(versions);
        if (count > 1) {
            glue::raise(PyExc_ValueError, "Multiple TCL-ZKT versions found");
        }
        if (count == 0) {
            glue::raise(PyExc_ValueError, "No TCL-ZKT version found");
        }
        py::object autotest = location + py::str("/") + py::str(versions[py::int_(0)]);
        environment()[py::str("AUTOTEST")] = autotest;
        append_tcl_lib_path(environment(), autotest + py::str("/lib"));
        environment()[py::str("ITCL_LIBRARY")] = autotest + py::str("/lib/itcl3.4");
    }

    py::object hltapi_version = runtime.attr("get")("ixia", py::dict()).attr("get")("hltapi_version");
    if (!py::bool_(hltapi_version)) {
        return runtime;
    }
    py::object ixia = optional_import("ixia_tcl");
    if (ixia.is_none()) {
        return runtime;
    }
    py::object location = package_location(ixia);
    py::object ixia_versions = ixia.attr("versions");
    py::str wanted(hltapi_version);
    py::list matches;
    for (py::handle version : ixia_versions) {
        if (py::bool_(py::str(version).attr("__contains__")(wanted))) {
            matches.append(version);
        }
    }
    if (matches.size() == 1) {
        py::str pkg_path(location.attr("joinpath")(matches[0]));
        logger.info("Using IXIA path " + glue::str(pkg_path));
        environment()[py::str("IXIA_HOME")] = pkg_path;
        if (!py::bool_(environment().attr("__contains__")("IXIA_VERSION"))) {
            environment()[py::str("IXIA_VERSION")] = hltapi_version;
        }
        py::object lib = pkg_path + py::str("/lib");
        environment()[py::str("IXIA_HLTAPI_LIBRARY")] = lib;
        append_tcl_lib_path(environment(), lib);
    } else if (matches.size() > 1) {
        glue::raise(PyExc_ValueError, "Multiple matches for ixia HLTAPI version " + glue::str(wanted) + ": " +
                                          glue::str(py::repr(matches)));
    } else {
        glue::raise(PyExc_ValueError, "No matches for ixia HLTAPI version " + glue::str(wanted) +
                                          ". Available versions: " + glue::str(ixia_versions));
    }
    return runtime;
}

// A pair out of a host call, with Python's own unpacking errors.
std::pair<py::object, py::object> unpack_pair(const py::object& value) {
    std::vector<py::object> items;
    for (py::handle item : value) {
        if (items.size() == 2) {
            glue::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < 2) {
        glue::raise(PyExc_ValueError,
                    "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    }
    return {items[0], items[1]};
}

py::str join_lines(const py::list& lines) { return py::str("\n").attr("join")(lines); }

py::str source_lines(const py::object& runtime) {
    py::list lines;
    for (py::handle path : runtime.attr("source")) {
        lines.append(py::str("source ") + quote(py::str(path)));
    }
    return join_lines(lines);
}

// The text of a value between double quotes: $NAME and ${NAME} still expand
// (PATH: "/opt/tool/bin:$PATH"), everything else the shell would act on
// there is escaped, so $(...), ${NAME:-...}, $((...)) and backquotes stay text.
py::object double_quoted(const py::object& value) {
    py::object special = py::module_::import("re").attr("compile")(
        R"([\\"`]|\$(?![A-Za-z_]|\{[A-Za-z_][A-Za-z0-9_]*\}))");
    return py::str("\"") + special.attr("sub")(R"(\\\g<0>)", py::str(value)) + py::str("\"");
}

// A variable name cannot be quoted, so only a valid identifier may stand in
// the script; anything else is refused before a file is written.
py::str export_lines(const py::object& runtime) {
    py::object valid = py::module_::import("re").attr("compile")("[A-Za-z_][A-Za-z0-9_]*");
    py::list lines;
    for (py::handle item : runtime.attr("environment").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::str name(pair[0]);
        if (valid.attr("fullmatch")(name).is_none()) {
            glue::raise(PyExc_ValueError, "Invalid environment variable name: " + glue::str(py::repr(pair[0])));
        }
        lines.append(py::str("export ") + name + py::str("=") + double_quoted(pair[1]));
    }
    return join_lines(lines);
}

// The command is a command line of words, each quoted on its own.
py::str command_words(const py::object& command) {
    py::object shlex = py::module_::import("shlex");
    py::list words = shlex.attr("split")(py::str(command));
    if (words.empty()) {
        glue::raise(PyExc_ValueError, "The manifest's command is empty");
    }
    return shlex.attr("join")(words);
}

// Writes the script readable by its owner only and runs it; the directory
// goes away with the script once the child has ended, also on failure.
py::object run_script(const py::object& script_file, const py::object& contents, const py::object& cwd) {
    py::object os = py::module_::import("os");
    py::object shutil = py::module_::import("shutil");
    py::object tempdir = py::module_::import("tempfile").attr("mkdtemp")();
    py::object status;
    try {
        py::object stem = py::module_::import("pathlib").attr("PurePath")(script_file).attr("stem");
        py::object jobfile = os.attr("path").attr("join")(tempdir, glue::percent("%s.sh", stem));
        logger.debug("Saving job file " + glue::str(jobfile));
        py::object fd = os.attr("open")(jobfile, O_WRONLY | O_CREAT | O_EXCL, 0600);
        py::object file;
        try {
            file = os.attr("fdopen")(fd, "w");
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        glue::closing(file, [&] { file.attr("write")(contents); });
        logger.debug(glue::str(contents));
        logger.debug("Executing job " + glue::str(jobfile));
        status = py::module_::import("subprocess").attr("call")(py::make_tuple("bash", jobfile), "cwd"_a = cwd);
    } catch (...) {
        try {
            shutil.attr("rmtree")(tempdir, "ignore_errors"_a = true);
        } catch (...) {
            // The original error matters more than a failed clean-up.
        }
        throw;
    }
    shutil.attr("rmtree")(tempdir);
    return status;
}

py::object main_(py::object profile, py::object manifest, py::object manifest_file, py::object cli_args) {
    py::object runtime_name = profile.attr("get")("runtime", "system");
    py::object runtimes = manifest.attr("get")("runtimes", py::dict());
    py::object runtime = attr("NestedAttrDict")(py::dict("source"_a = py::list(), "environment"_a = py::dict()));
    runtime.attr("update")(runtimes.attr("get")(runtime_name, py::dict()));
    if (py::bool_(runtime.attr("get")("ixia"))) {
        runtime = attr("update_runtime_ixia")(runtime);
    }
    py::object script_type = manifest.attr("get")("type");
    py::object command = manifest.attr("get")("command", attr("SCRIPT_DEFAULTS")["command"]);
    // The legacy launcher reads its option style from the environment.
    if (py::str("brevin").equal(command)) {
        runtime.attr("environment").attr("update")(py::dict("HALVO_CLI_STYLE"_a = "legacy"));
    }

    py::object pathlib = py::module_::import("pathlib");
    py::object manifest_path = pathlib.attr("Path")(manifest_file);
    py::object script_file = pathlib.attr("PurePath")(manifest_path.attr("stem")).attr("with_suffix")(".py");

    py::list cli_arg_append;
    py::object normalize = attr("normalize_arguments");
    auto [script_arguments, manifest_append] = unpack_pair(normalize(manifest.attr("get")("arguments", py::dict())));
    cli_arg_append.attr("extend")(manifest_append);
    auto [profile_arguments, profile_append] = unpack_pair(normalize(profile.attr("get")("arguments", py::dict())));
    cli_arg_append.attr("extend")(profile_append);
    script_arguments.attr("update")(profile_arguments);

    py::list items(cli_args);
    std::size_t sep_index = 0;
    while (sep_index < items.size() && !py::str("--").equal(items[sep_index])) {
        ++sep_index;
    }
    py::list cli_arg_list;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i < sep_index) {
            cli_arg_list.append(items[i]);
        } else if (i > sep_index) {
            cli_arg_append.append(items[i]);
        }
    }
    py::object parsed = attr("parse_cli_args")(cli_arg_list);
    script_arguments = attr("combine_cli_args_and_script_arguments")(parsed, script_arguments);

    py::object argument_string = attr("generate_argument_string")(script_arguments);
    if (!cli_arg_append.empty()) {
        py::list quoted;
        for (py::handle item : cli_arg_append) {
            if (!py::isinstance<py::str>(item)) {
                glue::raise(PyExc_TypeError, "Arguments to append must be text, not " + glue::str(py::repr(item)));
            }
            quoted.append(quote(item));
        }
        argument_string = argument_string + py::str(" ") + py::str(" ").attr("join")(quoted);
    }

    logger.debug("Script: " + glue::str(script_file));
    logger.debug("Type: " + glue::str(script_type));
    logger.debug("Runtime: " + glue::str(runtime));
    logger.debug("Arguments: " + glue::str(script_arguments));
    logger.debug("CLI arguments: " + glue::str(argument_string));
    logger.debug("Profile: " + glue::str(profile));

    py::str command_text = command_words(command);
    py::object script_name = quote(py::str(script_file));
    py::object script_contents = py::str(kScriptTemplate)
                                     .attr("format")("environment_sources"_a = source_lines(runtime),
                                                     "environment_vars"_a = export_lines(runtime),
                                                     "command"_a = command_text, "script_file"_a = script_name,
                                                     "script_arguments"_a = argument_string);
    logger.info("Executing: " + glue::str(command_text) + " " + glue::str(script_name) + " " +
                glue::str(argument_string));

    py::str cwd(manifest_path.attr("parent").attr("absolute")());
    return run_script(script_file, script_contents, cwd);
}

}  // namespace

PYBIND11_MODULE(tesmaro, m) {
    glue::init_module(m);
    py::dict defaults;
    defaults["command"] = "halvo run job";
    m.attr("SCRIPT_DEFAULTS") = defaults;

    m.attr("NestedAttrDict") = glue::import_name("halvo.datastructures", "NestedAttrDict");
    for (const char* name : {"parse_cli_args", "normalize_arguments", "combine_cli_args_and_script_arguments",
                             "generate_argument_string"}) {
        m.attr(name) = glue::import_name("halvo.manifest.manifest", name);
    }

    m.attr("update_runtime_ixia") = glue::function("update_runtime_ixia(runtime)", update_runtime_ixia);
    m.attr("main") = glue::function("main(profile, manifest, manifest_file, cli_args)", main_);
}
