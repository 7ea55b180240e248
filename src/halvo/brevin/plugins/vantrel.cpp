// VantrelPlugin: device clean around the job or around every task. Chooses,
// checks and copies the clean inputs, brings up a dynamic topology from a
// logical testbed, hands the devices to the host's clean engine, draws the
// topology and tears the bring-up down. The work itself is the clean
// framework's; this module decides when, with what, and what failures mean.
#include <string>

#include "glue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Serves both as the logger's name and as the module in which mod() looks names up, so it has to
// name the module that PYBIND11_MODULE fills below.
constexpr const char* kModule = "halvo.brevin.plugins.vantrel";
const glue::Logger logger(kModule);

// Level passed to logger.log for the entries that carry an exception triple with them.
constexpr int kError = 40;

// Host names are read from the module at call time, so a caller (or a test)
// that replaces one sees its replacement used.
py::object mod(const char* name) { return glue::late(kModule, name); }

py::object os_path() { return py::module_::import("os").attr("path"); }

// Python truth test: None, zero and empty containers are false. PyObject_IsTrue returns -1 when
// the object's own test raises, and that Python error is passed on here instead of being read as a
// truth value.
bool truthy(const py::handle& value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// Compares with Python's ==, not by identity, so two separate string objects with the same text
// match.
bool same(const py::object& a, const py::object& b) { return a.equal(b); }

py::object args_of(const py::object& self) { return self.attr("runtime").attr("args"); }

// Takes the name of the module constant, not its value: scope_is(self, "JOB_SCOPE") compares
// args.clean_scope with whatever JOB_SCOPE holds at that moment, "job" as bound below.
bool scope_is(const py::object& self, const char* constant) {
    return same(args_of(self).attr("clean_scope"), mod(constant));
}

// Subclasses match too, as in a Python except clause. With no match the caller is expected to
// rethrow, so errors it did not foresee are not swallowed.
bool matches_any(const py::error_already_set& e, std::initializer_list<PyObject*> types) {
    for (PyObject* type : types) {
        if (e.matches(type)) {
            return true;
        }
    }
    return false;
}

std::string exception_text(const py::error_already_set& e) { return glue::str(e.value()); }

// `f(**mapping)` as the interpreter does it: a mapping is required.
py::dict as_kwargs(const py::object& mapping) {
    if (!py::hasattr(mapping, "keys")) {
        glue::raise(PyExc_TypeError, "argument after ** must be a mapping, not " +
                                         glue::str(py::type::of(mapping).attr("__name__")));
    }
    py::dict kw;
    for (auto key : mapping.attr("keys")()) {
        kw[key] = mapping[key];
    }
    return kw;
}

// Turns None or an empty list into an empty tuple, so that unpacking it with * passes no
// positional arguments at all. Both loader calls depend on this when no clean files were given.
py::tuple as_tuple(const py::object& values) {
    return truthy(values) ? py::tuple(values) : py::tuple();
}

std::string pretty(const py::object& value) {
    return glue::str(py::module_::import("pprint").attr("pformat")(value)) + "\n";
}

// ---------------------------------------------------------------- files

bool is_url(const py::object& entry) { return py::str(entry).attr("startswith")("http").cast<bool>(); }

// The local inputs of this preparation; nothing the plugin writes may land on
// one of them, or a copy would destroy what the user gave.
bool is_clean_input(const py::object& self, const py::object& path) {
    // Paths are compared after resolving symbolic links and relative parts, so a target that
    // reaches an input by another route still counts as that input. The two attributes read here
    // are set by prepare_clean before its first copy.
    py::object realpath = os_path().attr("realpath");
    py::object target = realpath(path);
    py::object logical = self.attr("logical_testbed_file");
    if (truthy(logical) && same(target, realpath(logical))) {
        return true;
    }
    py::object files = self.attr("clean_files");
    if (truthy(files)) {
        for (auto entry : files) {
            py::object item = py::reinterpret_borrow<py::object>(entry);
            // URL entries have no local file that a write could destroy, so they are left out of
            // the comparison.
            if (!is_url(item) && same(target, realpath(item))) {
                return true;
            }
        }
    }
    return false;
}

// Returns true when the write must be skipped. The callers then return without an error: the run
// goes on and the input itself stays in place of the copy.
bool refuse_overwrite(const py::object& self, const py::object& path) {
    if (!is_clean_input(self, path)) {
        return false;
    }
    logger.warning(glue::percent("%s is a clean input of this run; it is left as it is", path));
    return true;
}

// Writes through a temporary file in the same directory and renames it into
// place: a symbolic link at the target is replaced, never written through,
// and a reader never sees a half-written file.
template <class Fill>
void write_replacing(const py::object& path, Fill fill) {
    // The temporary file has to be in the target's own directory because a rename is atomic only
    // within one file system.
    py::module_ os = py::module_::import("os");
    py::object made = py::module_::import("tempfile")
                          .attr("mkstemp")("dir"_a = os_path().attr("dirname")(path),
                                           "prefix"_a = py::str(".") + os_path().attr("basename")(path) +
                                                        py::str("."),
                                           "suffix"_a = ".tmp");
    // mkstemp returns an open descriptor and a path. The descriptor is closed at once because fill
    // opens the file again by its name.
    os.attr("close")(made[py::int_(0)]);
    py::object tmp = made[py::int_(1)];
    try {
        // The umask can only be read by setting it, so it is set to 0 and put straight back.
        // mkstemp creates files readable by the owner alone; the chmod gives the mode an ordinary
        // new file would have, for example 0666 with mask 022 becomes 0644.
        py::object mask = os.attr("umask")(0);
        os.attr("umask")(mask);
        os.attr("chmod")(tmp, py::int_(0666) & ~mask);
        fill(tmp);
        // The rename comes last, after fill has returned, so a failing fill leaves an existing
        // target untouched.
        os.attr("replace")(tmp, path);
    } catch (py::error_already_set&) {
        // Removes the temporary file before the first error goes on. If it is already gone, that
        // is ignored and the first error is rethrown; any other error from the removal is thrown
        // in its place.
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set& cleanup) {
            if (!cleanup.matches(PyExc_FileNotFoundError)) {
                throw;
            }
        }
        throw;
    }
}

void copy_into(const py::object& self, const py::object& source, const py::object& target) {
    if (refuse_overwrite(self, target)) {
        return;
    }
    // copyfile copies the contents but not the permission bits, so the copy keeps the mode that
    // write_replacing gave the temporary file, even when the source is read-only.
    write_replacing(target, [&](const py::object& tmp) {
        py::module_::import("shutil").attr("copyfile")(source, tmp);
    });
}

void dump_yaml(const py::object& self, const py::object& path, const py::object& data) {
    if (refuse_overwrite(self, path)) {
        return;
    }
    write_replacing(path, [&](const py::object& tmp) {
        // The encoding is named so that the output does not depend on the locale of the machine.
        py::object stream = py::module_::import("io").attr("open")(tmp, "w", "encoding"_a = "utf-8");
        glue::closing(stream, [&] { py::module_::import("yaml").attr("dump")(data, stream); });
    });
}

// Raises the "does not exist" / "is not readable" error of one input.
void check_readable(const py::object& path, const char* missing, const char* unreadable) {
    py::module_ os = py::module_::import("os");
    // isfile is false for a directory as well, so a directory given as input is reported with the
    // "missing" message. Each message needs one %s for the path.
    if (!truthy(os_path().attr("isfile")(path))) {
        glue::raise(PyExc_FileNotFoundError, glue::percent(missing, path));
    }
    // Tested only after existence, since os.access is also false for an absent path and would
    // report it as unreadable.
    if (!truthy(os.attr("access")(path, os.attr("R_OK")))) {
        glue::raise(PyExc_PermissionError, glue::percent(unreadable, path));
    }
}

// Builds the path of every copy and generated YAML file in the runtime directory. The names must
// differ per task and per input, because a later write replaces an earlier one.
py::object in_directory(const py::object& self, const std::string& name) {
    return os_path().attr("join")(self.attr("runtime").attr("directory"), name);
}

// ---------------------------------------------------------------- options

struct OptionRow {
    const char* word;  // the option's words; the legacy form joins them with underscores
    // Attribute name on the parsed arguments, which can differ from the option's words:
    // clean_image is stored as device_image_deprecated, the name prepare_clean tests for its
    // warning.
    const char* dest;
    const char* action;  // nullptr: plain store
    bool text_type;
    const char* nargs;  // nullptr: one value
    const char* help;   // nullptr: hidden
};

constexpr const char* kCleanDevicesHelp =
    "Specify list of devices to clean, separated by spaces.  To clean groups of devices sequentially, "
    "specify as \"[[dev1, dev2], dev3]\".";

// kw holds the extras of one option, such as metavar, default or choices, and the row's fields are
// added to it. A py::dict parameter refers to the caller's dict, so each call needs a fresh one or
// settings would leak into the next option.
void add_option(const py::object& group, bool legacy_cli, const OptionRow& row, py::dict kw) {
    kw["dest"] = row.dest;
    // Null fields are left out instead of being passed as None. argparse's store_true action, used
    // for invoke_clean, accepts neither type nor nargs and would raise TypeError if it received
    // them.
    if (row.action) {
        kw["action"] = row.action;
    }
    if (row.text_type) {
        kw["type"] = py::module_::import("builtins").attr("str");
    }
    if (row.nargs) {
        kw["nargs"] = row.nargs;
    }
    kw["help"] = row.help ? py::object(py::str(row.help)) : mod("parser").attr("SUPPRESS");
    group.attr("add_argument")(glue::option(legacy_cli, row.word), **kw);
}

// Registered as a classmethod, so the unnamed first argument is the class. The options are added
// to the given parser in place, and the same parser is returned.
py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
    bool legacy = truthy(legacy_cli);
    py::object clean = parser.attr("add_argument_group")("Clean");
    const OptionRow file{"clean_file", "clean_files", nullptr, false, "+",
                         "Specify clean file location(s). Multiple clean files can be specified by separating "
                         "them with spaces."};
    add_option(clean, legacy, file, py::dict("metavar"_a = "FILE"));
    // With "*" the option given without values yields an empty list, while leaving it out yields
    // None. prepare_clean tests for None, so an empty list still counts as a selection from the
    // command line.
    const OptionRow devices{"clean_devices", "clean_devices", nullptr, true, "*", kCleanDevicesHelp};
    add_option(clean, legacy, devices, py::dict("default"_a = py::none(), "metavar"_a = ""));
    const OptionRow scope{"clean_scope", "clean_scope", nullptr, false, nullptr,
                          "Specify whether clean runs before job or per task"};
    add_option(clean, legacy, scope,
               py::dict("choices"_a = py::list(py::make_tuple(mod("JOB_SCOPE"), mod("TASK_SCOPE"))),
                        "default"_a = mod("JOB_SCOPE")));
    const OptionRow invoke{"invoke_clean", "invoke_clean", "store_true", false, nullptr,
                           "Clean is only invoked if this parameter is specified."};
    add_option(clean, legacy, invoke, py::dict("default"_a = false));

    // For the rows with "append" and "+", each use of the option adds one list: given once with a
    // and b and once with c, the result is [[a, b], [c]]. Code that reads these values has to
    // expect the nesting. The rows without help text are hidden from the help output.
    const OptionRow images[] = {
        {"clean_image", "device_image_deprecated", "append", true, "+", nullptr},
        {"clean_platform", "os_image_deprecated", "append", true, "+", nullptr},
        {"clean_separator", "clean_separator", nullptr, true, nullptr, nullptr},
        {"clean_device_image", "device_image", "append", true, "+",
         "list of clean images per device in format device:/path/to/image.bin"},
        {"clean_os_image", "os_image", "append", true, "+", "list of clean images per OS in format os:/path/to/image.bin"},
        {"clean_group_image", "group_image", "append", true, "+",
         "list of clean images per group in format group:/path/to/image.bin"},
        {"clean_platform_image", "platform_image", "append", true, "+",
         "list of clean images per platform in format platform:/path/to/image.bin"},
        {"clean_image_json", "image_set", "append", true, "+", "dictionary of clean images in JSON string"},
    };
    for (const auto& row : images) {
        // The std::string is needed to compare text, since == on two char pointers would compare
        // addresses. Only the separator has a default value, ":"; the image options default to
        // None, which prepare_clean reads as not given.
        py::object fallback = std::string(row.dest) == "clean_separator" ? py::object(py::str(":")) : py::none();
        add_option(clean, legacy, row, py::dict("default"_a = fallback, "metavar"_a = ""));
    }

    py::object bringup = parser.attr("add_argument_group")("Bringup");
    const OptionRow logical{"logical_testbed_file", "logical_testbed_file", "store", true, nullptr,
                            "Specify logical testbed file location"};
    add_option(bringup, legacy, logical, py::dict("metavar"_a = ""));
    return parser;
}

// ---------------------------------------------------------------- input preparation

void prepare_clean(py::object self, py::object, py::object task, py::object) {
    // Leaves its results on self: clean_files, logical_testbed_file, clean_config and
    // clean_devices. The bring-up and clean steps read them from there, so this has to run before
    // do_bringup_clean_logic.
    logger.debug("Preparing clean");
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");

    bool for_task = truthy(task);
    py::object clean_files = args.attr("clean_files");
    py::object logical = args.attr("logical_testbed_file");
    std::string suffix;
    if (for_task) {
        py::object kwargs = task.attr("kwargs");
        // A key in the task's kwargs wins by being present, whatever its value. A task that passes
        // clean_files=None therefore runs without the files named on the command line.
        if (kwargs.contains("clean_files")) {
            clean_files = kwargs["clean_files"];
        }
        if (kwargs.contains("logical_testbed_file")) {
            logical = kwargs["logical_testbed_file"];
        }
    }
    // Both must be stored before anything is copied, because refuse_overwrite reads them to
    // recognise the inputs.
    self.attr("clean_files") = clean_files;
    self.attr("logical_testbed_file") = logical;
    if (for_task) {
        // Keeps the files of several tasks apart in the shared directory: for taskid "Task-1" the
        // single clean file is copied to testbed_Task-1.clean.yaml. In job scope the suffix stays
        // empty.
        suffix = glue::percent("_%s", task.attr("taskid"));
    }

    if (truthy(logical)) {
        logger.debug("Verifying logical testbed file...");
        check_readable(logical, "the provided logical testbed file %s does not exist",
                       "the provided logical testbed file %s is not readable");
        logger.info("The logical testbed file exists and is readable.");
        copy_into(self, logical, in_directory(self, "testbed" + suffix + ".logical.yaml"));
    }

    if (truthy(clean_files)) {
        logger.debug("Verifying clean files...");
        std::size_t count = py::len(clean_files);
        std::size_t position = 0;
        for (auto item : clean_files) {
            py::object entry = py::reinterpret_borrow<py::object>(item);
            // Counted before URLs are skipped, so the number in a copy's name is the entry's place
            // in the list. With three entries of which the second is a URL, the copies are named
            // clean1 and clean3.
            ++position;
            if (is_url(entry)) {
                continue;
            }
            check_readable(entry, "the provided clean file %s does not exist",
                           "the provided clean file %s is not readable");
            logger.info(glue::percent("Clean file %s exists and is readable.", entry));
            // count includes URLs, so one URL followed by one local file gives
            // testbed.clean2.yaml. The plain name without a number is used only when the list has
            // a single entry.
            std::string copy_to = count == 1 ? "testbed" + suffix + ".clean.yaml"
                                             : "testbed" + suffix + ".clean" + std::to_string(position) + ".yaml";
            copy_into(self, entry, in_directory(self, copy_to));
        }
    }

    // The deprecated options still take effect as far as this module goes: they are only warned
    // about, and the whole args object is passed to get_image_sets below.
    if (truthy(args.attr("device_image_deprecated"))) {
        logger.warning("DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead");
    }
    if (truthy(args.attr("os_image_deprecated"))) {
        logger.warning("DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead");
    }

    py::object image_sets = mod("get_image_sets")(args);
    py::object file_loader = mod("VantrelFileLoader")("testbed"_a = runtime.attr("job").attr("testbed"),
                                                      "invoke_clean"_a = args.attr("invoke_clean"));
    // Runs even without clean files, then with keyword arguments only. An error from the loader is
    // not caught here and ends the preparation.
    py::object config = file_loader.attr("load")(*as_tuple(clean_files), "image_sets"_a = image_sets,
                                                 "clean_separator"_a = args.attr("clean_separator"));
    self.attr("clean_config") = config;

    logger.info(glue::str(mod("banner")("Clean Information")));
    logger.info(pretty(config));

    // The log and the extended file show a cleaner's class by its name; the
    // engine later gets the loader's own values.
    py::object extended = py::module_::import("copy").attr("deepcopy")(config);
    py::object cleaners = extended["cleaners"];
    py::object Mapping = py::module_::import("collections.abc").attr("Mapping");
    // Only definitions that are mappings have a class entry to replace. The edit is made on the
    // deep copy, so self.clean_config keeps the value the engine needs.
    for (auto key : cleaners) {
        py::object definition = cleaners[key];
        if (py::isinstance(definition, Mapping)) {
            definition["class"] = py::str(definition["class"]);
        }
    }
    dump_yaml(self, in_directory(self, "testbed" + suffix + ".clean.extended.yaml"), extended);

    py::object from_file = config.attr("get")("clean_devices", py::none());
    py::object option = args.attr("clean_devices");
    // The command line wins over the clean file, and None in both means no selection. A value from
    // the file is wrapped as one string because do_clean joins the selection with blanks: [['a',
    // 'b'], 'c'] is stored as a list holding that one text, and the join gives it back unchanged.
    if (!option.is_none()) {
        self.attr("clean_devices") = option;
    } else if (!from_file.is_none()) {
        py::list selection;
        selection.append(py::str(from_file));
        self.attr("clean_devices") = selection;
    } else {
        self.attr("clean_devices") = py::none();
    }
}

// ---------------------------------------------------------------- bring-up

void load_actual_testbed_configuration(py::object self) {
    // Needs self.bringup to be entered already, since it reads the topology_config of that object.
    // The new testbed replaces the job's, and the merge of the clean configuration and the
    // topology graph then work with it.
    logger.debug("Bringup phase complete. Now loading testbed config.");
    py::object testbed = mod("loader").attr("load")(self.attr("bringup").attr("topology_config"));
    self.attr("runtime").attr("job").attr("testbed") = testbed;
}

void merge_jit_clean_config(const py::object& self, const py::object& output_clean_config) {
    py::object runtime = self.attr("runtime");
    // The clean files are read again in raw form, because the merge has to happen before
    // VantrelFileLoader processes the data. This line is outside the try, so an error in reading
    // them reaches the caller.
    py::object jit_cleaninfo = mod("YamlLoader")().attr("load")(*as_tuple(self.attr("clean_files")));
    try {
        // The return value is not used, so the merge counts on jit_cleaninfo being changed in
        // place.
        mod("recursive_update")(jit_cleaninfo, output_clean_config);
        dump_yaml(self, in_directory(self, "testbed.jit_clean.yaml"), jit_cleaninfo);
        py::object file_loader = mod("VantrelFileLoader")("testbed"_a = runtime.attr("job").attr("testbed"),
                                                          "invoke_clean"_a = runtime.attr("args").attr("invoke_clean"));
        // Assigned only once the load has succeeded. If the merge, the dump or the load fails,
        // self.clean_config keeps the earlier configuration, the error is logged and the run
        // continues with it.
        self.attr("clean_config") = file_loader.attr("load")(jit_cleaninfo);
        logger.debug(glue::str(mod("banner")("Merged Clean Information")));
        logger.debug(pretty(self.attr("clean_config")));
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        logger.log(kError, "Just-in-time clean configuration could not be merged : " + exception_text(e) + ".",
                   glue::exc_triple(e));
    }
}

void do_bringup_if_required(py::object self, py::object task) {
    py::object logical = self.attr("logical_testbed_file");
    if (!truthy(logical)) {
        logger.debug("Skipping dynamic bringup since no logical testbed has been specified.");
        return;
    }
    // A logical testbed file without logical routers needs no bring-up, so the job's testbed and
    // the clean configuration stay as they were loaded.
    if (!truthy(mod("testbed_config_contains_logical_routers")(logical))) {
        logger.debug("Skipping dynamic bringup since the logical testbed contains no logical devices.");
        return;
    }
    py::object taskid = truthy(task) ? py::object(task.attr("taskid")) : py::none();

    py::object bringup_clean_config = py::dict();
    try {
        py::object builtins = py::module_::import("builtins");
        py::object clean_config = self.attr("clean_config");
        // Takes the first key under "bringup" and ignores the others: for {"bringup": {"w1": ...,
        // "w2": ...}} the settings of w1 are used.
        py::object worker = builtins.attr("next")(builtins.attr("iter")(clean_config["bringup"].attr("keys")()));
        bringup_clean_config = clean_config["bringup"][worker];
    } catch (py::error_already_set& e) {
        // These types cover the ways in which the section can be absent: no "bringup" key gives
        // KeyError, an empty section StopIteration, a clean_config of None TypeError, and a
        // section of None AttributeError. In each case bringup_clean_config stays an empty dict.
        if (!matches_any(e, {PyExc_KeyError, PyExc_StopIteration, PyExc_TypeError, PyExc_AttributeError})) {
            throw;
        }
        logger.debug("Could not find bringup configuration.");
    }

    py::object runtime = self.attr("runtime");
    py::dict core;
    core["taskid"] = taskid;
    core["brevin"] = true;
    core["bringup_clean_config"] = bringup_clean_config;
    core["clean_config"] = self.attr("clean_config");
    core["testbed_file"] = runtime.attr("job").attr("testbed_file");
    core["logical_testbed_file"] = logical;
    core["vorlith_dir"] = runtime.attr("directory");
    core["debug"] = self.attr("debug");

    // In job scope the task is None and has no kwargs, so the empty dict stands in and no
    // overrides apply.
    py::object task_kwargs = glue::attr_or(task, "kwargs", py::dict());
    py::object override = task_kwargs.contains("bringup_override_kwargs")
                              ? py::object(task_kwargs["bringup_override_kwargs"])
                              : py::dict();
    py::object bringup_kwargs = mod("recursive_update")(override, core);

    // Stored on self before __enter__ is called. A with statement would not call __exit__ after a
    // failed __enter__, but here do_bringup_clean_logic finds the object on self and tears down
    // what was partly brought up.
    self.attr("bringup") = mod("BringUp")(**as_kwargs(bringup_kwargs));
    py::object bringup = self.attr("bringup");
    bringup.attr("__enter__")();
    // Has to come before the merge below, whose file loader is built with the job's testbed.
    // Calling it through self lets a subclass supply its own version.
    self.attr("load_actual_testbed_configuration")();

    py::object output_clean_config = bringup.attr("output_clean_config");
    if (!truthy(output_clean_config)) {
        return;
    }
    logger.info("Just-in-time clean configuration detected.  Merging ...");
    merge_jit_clean_config(self, output_clean_config);
}

// Does nothing while self.bringup is still the None set in __init__. The three None arguments tell
// __exit__ that no exception is in flight, even when the call comes from an error handler.
void undo_bringup_if_required(py::object self) {
    py::object bringup = self.attr("bringup");
    if (truthy(bringup)) {
        bringup.attr("__exit__")(py::none(), py::none(), py::none());
    }
}

// ---------------------------------------------------------------- clean

void do_clean(py::object self, py::object task) {
    py::object testbed = self.attr("runtime").attr("testbed");
    if (!truthy(testbed)) {
        logger.debug("Skipping clean since no testbed was found.");
        return;
    }
    py::object engine = self.attr("engine");
    py::object selection = self.attr("clean_devices");
    // No selection means the whole testbed, which goes to a different engine method. The engine
    // must have been set by do_bringup_clean_logic beforehand.
    if (selection.is_none()) {
        engine.attr("clean_testbed")(testbed, "task"_a = task, "lcl_logger"_a = mod("logger"));
        return;
    }
    // The shell splits a nested-list selection at its blanks; join it whole again.
    py::object groups = mod("validate_clean_devices")(py::str(" ").attr("join")(selection));
    if (groups.is_none()) {
        return;
    }
    py::object known = testbed.attr("devices");
    py::list device_groups;
    // Names the testbed does not know are dropped without a message, but their group stays, so the
    // order of the groups is kept. If x is unknown, [[a, x], [b]] becomes [[A], [B]] and [[x]]
    // becomes [[]].
    for (auto group : groups) {
        py::list devices;
        for (auto name : group) {
            if (known.contains(name)) {
                devices.append(known[name]);
            }
        }
        device_groups.append(devices);
    }
    engine.attr("clean")("devices"_a = device_groups, "task"_a = task, "lcl_logger"_a = mod("logger"));
}

// Reads the clean configuration, fits definitions and testbed to each other
// and, when a clean was asked for, opens the plugin's report record. False
// when there is nothing to clean with, or no clean was asked for.
bool ready_to_clean(const py::object& self, py::list& definitions, const py::object& reporter) {
    try {
        py::object config = self.attr("clean_config");
        py::object cleaners = config["cleaners"];
        for (auto definition : cleaners.attr("values")()) {
            definitions.append(definition);
        }
        py::object testbed = self.attr("runtime").attr("testbed");
        // Builds the arguments for a call of the form f(testbed, *definitions). The testbed takes
        // slot 0 and definition i goes to slot i + 1, so two definitions need three slots.
        py::tuple update_args(py::len(definitions) + 1);
        update_args[0] = testbed;
        for (std::size_t i = 0; i < py::len(definitions); ++i) {
            update_args[i + 1] = definitions[i];
        }
        mod("update_cleandefs_with_actual_device_names")(*update_args);
        py::object devices = config["devices"];
        mod("VantrelEngine").attr("update_testbed")(testbed, **as_kwargs(devices));
        // Checked only after the definitions and the testbed have been adjusted, so these updates
        // also happen in runs that do not clean. The report is started after this check, so a
        // skipped clean opens none.
        if (!truthy(args_of(self).attr("invoke_clean"))) {
            logger.debug("Skipping clean since the -invoke_clean parameter was not specified.");
            return false;
        }
        reporter.attr("start")();
        py::object clean_files = self.attr("clean_files");
        if (truthy(clean_files)) {
            reporter.attr("client").attr("add_extra")("clean_files"_a = clean_files);
        }
    } catch (py::error_already_set& e) {
        // A clean_config of None gives TypeError and a missing "cleaners" or "devices" key gives
        // KeyError. A "devices" entry that is no mapping ends here as well, through the TypeError
        // from as_kwargs. Other error types go on to the caller.
        if (!matches_any(e, {PyExc_KeyError, PyExc_TypeError, PyExc_AttributeError})) {
            throw;
        }
        logger.debug("Skipping clean since no cleaners have been defined in the clean_file.");
        return false;
    }
    return true;
}

// The bring-up comes first because it can replace both the testbed and the clean configuration
// that ready_to_clean reads. After success, or when there is nothing to clean, the devices stay up
// for the job or task, and post_job or post_task tears them down. After an ordinary error the post
// stage is not waited for.
void do_bringup_clean_logic(py::object self, py::object task, py::object reporter) {
    try {
        self.attr("do_bringup_if_required")(task);
        py::list definitions;
        if (!ready_to_clean(self, definitions, reporter)) {
            return;
        }
        // Once a clean was asked for, the engine's failures are the stage's
        // failures: a device left uncleaned must not pass for a clean one.
        self.attr("engine") = mod("VantrelEngine").attr("from_cleandefs")(
            *definitions, "debug_"_a = self.attr("debug"), "reporter"_a = reporter);
        self.attr("do_clean")("task"_a = task);
    } catch (py::error_already_set& e) {
        // Errors that are not ordinary pass straight through, without a tear-down at this point.
        if (!glue::is_ordinary(e)) {
            throw;
        }
        // A failing tear-down leaves with this error as its context, not lost.
        glue::HandlingScope handling(e);
        self.attr("undo_bringup_if_required")();
        throw;
    }
}

// ---------------------------------------------------------------- diagram

void create_topology_graph(py::object self, py::object taskid) {
    // Set at import time by bind_optional. Without the package the name TopologyGrapher is not
    // bound in this module, so looking it up would fail.
    if (!truthy(mod("grapher_available"))) {
        return;
    }
    py::object runtime = self.attr("runtime");
    try {
        py::object testbed = runtime.attr("job").attr("testbed");
        if (!truthy(testbed)) {
            return;
        }
        py::object grapher = mod("TopologyGrapher")(testbed, "task_id"_a = taskid, "view_graph"_a = false,
                                                    "save_dir"_a = runtime.attr("directory"), "clean_dot"_a = true,
                                                    "file_format"_a = "pdf");
        grapher.attr("topo_grapher")();
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        // A failed drawing gives only a warning. Working out the path for the message can raise
        // too, for example when the testbed has no name; that error leaves this function and is
        // caught in post_job or post_task.
        glue::HandlingScope handling(e);
        py::object path =
            os_path().attr("join")(runtime.attr("directory"), runtime.attr("job").attr("testbed").attr("name"));
        logger.warning("The grapher has failed, if any files named " + glue::str(path) +
                       " were created, they are corrupted");
    }
}

// ---------------------------------------------------------------- stages

void pre_job(py::object self, py::object job, py::object reporter) {
    // pre_job and pre_task are both called by the host, and this test lets one of them act. The
    // option's choices are the same two constants, so a parsed value selects exactly one stage.
    if (!scope_is(self, "JOB_SCOPE")) {
        return;
    }
    self.attr("prepare_clean")("job"_a = job, "reporter"_a = reporter);
    py::object logfile = mod("managed_handlers").attr("tasklog").attr("logfile");
    // A handler that writes no file gives no log file to report.
    self.attr("logfile") = logfile.is_none() ? logfile : os_path().attr("basename")(logfile);
    self.attr("do_bringup_clean_logic")("reporter"_a = reporter);
}

void pre_task(py::object self, py::object task, py::object reporter) {
    if (!scope_is(self, "TASK_SCOPE")) {
        return;
    }
    self.attr("prepare_clean")("task"_a = task, "reporter"_a = reporter);
    // The value is kept as the handler gives it, directory included, while pre_job reduces it to
    // the base name.
    self.attr("logfile") = mod("managed_handlers").attr("tasklog").attr("logfile");
    self.attr("do_bringup_clean_logic")("task"_a = task, "reporter"_a = reporter);
}

void post_job(py::object self, py::object) {
    if (!scope_is(self, "JOB_SCOPE")) {
        return;
    }
    // The drawing error is logged and dropped so that the tear-down below still runs. The
    // tear-down itself has no handler here, so its failure becomes the failure of the stage.
    try {
        self.attr("create_topology_graph")();
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        logger.log(kError, "!!! UNABLE TO MAP NETWORK TOPOLOGY !!!", glue::exc_triple(e));
    }
    self.attr("undo_bringup_if_required")();
}

void post_task(py::object self, py::object task) {
    // Stands outside the scope tests, so usage data is added in job scope too. INTERNAL is true
    // only if the telemetry function could be bound, and a failure in it is logged at debug level
    // without affecting the task.
    if (truthy(mod("INTERNAL"))) {
        try {
            mod("add_clean_usage_data")(self, task);
        } catch (py::error_already_set& e) {
            if (!glue::is_ordinary(e)) {
                throw;
            }
            logger.debug(glue::percent("Encountered an unexpected error while adding clean telemetry data: %s",
                                       e.value()));
        }
    }
    if (scope_is(self, "TASK_SCOPE")) {
        try {
            py::object taskid = task.attr("taskid");
            self.attr("create_topology_graph")(taskid);
        } catch (py::error_already_set& e) {
            if (!glue::is_ordinary(e)) {
                throw;
            }
            // The failure is put into the task's report and then dropped, so the tear-down that
            // follows still runs.
            if (truthy(task)) {
                task.attr("manager").attr("register_message")("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION " +
                                                              exception_text(e) + " !!!");
            }
        }
    }
    try {
        if (scope_is(self, "TASK_SCOPE")) {
            self.attr("undo_bringup_if_required")();
        }
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        glue::HandlingScope handling(e);
        // Unlike a failed drawing, a failed tear-down is registered with the task and also
        // rethrown. The message is registered first, since nothing after the throw would run.
        if (truthy(task)) {
            task.attr("manager").attr("register_message")("!!! Bringup Teardown Failed !!!", "");
        }
        throw;
    }
}

// ---------------------------------------------------------------- module

// `from package import name` guarded: an import error (package or name
// missing) leaves the name unbound and the flag false; anything else raises.
bool bind_optional(py::module_& m, const char* package, const char* name) {
    py::object imported;
    try {
        // With the name in the from-list a submodule of that name is imported too.
        imported = py::module_::import("builtins")
                       .attr("__import__")(package, "fromlist"_a = py::make_tuple(name));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        return false;
    }
    // The fallback is a null object, not None, which lets the next test tell a missing name from
    // one whose value is None; the latter would be bound.
    py::object value = glue::attr_or(imported, name, py::object());
    if (!value) {
        return false;
    }
    // Reached only on success. After a false return the module has no such attribute, so callers
    // have to test the flag before they look the name up.
    m.attr(name) = value;
    return true;
}

// The optional last argument gives the name a different spelling in this module; the YAML class
// Loader is bound as YamlLoader, which merge_jit_clean_config looks up.
void bind(py::module_& m, const char* module, const char* name, const char* as = nullptr) {
    m.attr(as ? as : name) = glue::import_name(module, name);
}

}  // namespace

PYBIND11_MODULE(vantrel, m) {
    glue::init_module(m);
    py::object BasePlugin = glue::import_name("halvo.brevin.plugins.bases", "BasePlugin");
    m.attr("BasePlugin") = BasePlugin;
    // The functions above find these names through mod() at run time, so a name removed or
    // misspelt here shows up only when the code that needs it runs, not at build time.
    for (const char* name : {"BringUp", "testbed_config_contains_logical_routers", "VantrelFileLoader"}) {
        bind(m, "halvo.vantrel", name);
    }
    for (const char* name :
         {"update_cleandefs_with_actual_device_names", "validate_clean_devices", "get_image_sets"}) {
        bind(m, "halvo.vantrel.utils", name);
    }
    m.attr("loader") = py::module_::import("halvo.topology.loader");
    bind(m, "halvo.vantrel.engine", "VantrelEngine");
    // Bound as a module, not as a single value, so pre_job and pre_task read the log file that is
    // current when they run.
    m.attr("managed_handlers") = py::module_::import("halvo.log.managed_handlers");
    bind(m, "halvo.log.utils", "banner");
    m.attr("parser") = py::module_::import("halvo.utils.parser");
    bind(m, "halvo.utils.dicts", "recursive_update");
    bind(m, "halvo.utils.yaml", "Loader", "YamlLoader");

    m.attr("grapher_available") = bind_optional(m, "plotrane", "TopologyGrapher");
    m.attr("INTERNAL") = bind_optional(m, "movra.libs.dulan.telemetry", "add_clean_usage_data");

    m.attr("JOB_SCOPE") = "job";
    m.attr("TASK_SCOPE") = "task";

    glue::ClassBuilder b(m, "VantrelPlugin", py::make_tuple(BasePlugin));
    glue::ClassRef cls = b.ref();
    // The Python names and defaults come from these signature strings. They have to fit the
    // keyword calls made above, such as prepare_clean with task and reporter, and the defaults
    // decide what omitted arguments become: task=None is what marks job scope.
    b.def_classmethod("configure_parser(cls, parser, legacy_cli=True)", configure_parser)
        .def("__init__(self, *args, **kwargs)",
             [cls](py::object self, py::tuple args, py::dict kwargs) {
                 cls.super(self).attr("__init__")(*args, **kwargs);
                 // These defaults let undo_bringup_if_required run before any bring-up took place.
                 // clean_files, logical_testbed_file and engine are not set here; prepare_clean
                 // and do_bringup_clean_logic create them.
                 self.attr("bringup") = py::none();
                 self.attr("clean_config") = py::none();
                 self.attr("clean_devices") = py::none();
                 // True only if "-pdb" is a complete command-line argument of its own. The flag is
                 // handed to both BringUp and the clean engine.
                 self.attr("debug") = py::module_::import("sys").attr("argv").contains("-pdb");
             })
        .def("prepare_clean(self, job=None, task=None, reporter=None)", prepare_clean)
        .def("pre_job(self, job, reporter)", pre_job)
        .def("post_job(self, job)", post_job)
        .def("pre_task(self, task, reporter)", pre_task)
        .def("post_task(self, task)", post_task)
        .def("do_bringup_clean_logic(self, task=None, reporter=None)", do_bringup_clean_logic)
        .def("do_bringup_if_required(self, task=None)", do_bringup_if_required)
        .def("load_actual_testbed_configuration(self)", load_actual_testbed_configuration)
        .def("create_topology_graph(self, taskid='')", create_topology_graph)
        .def("undo_bringup_if_required(self)", undo_bringup_if_required)
        .def("do_clean(self, task=None)", do_clean);
    b.finish();
}
