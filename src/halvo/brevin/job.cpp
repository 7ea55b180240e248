// Job: the one object of a run that stands for the job file. Checks and
// names the job file, and runs it between the pre-job and post-job plugin
// stages, turning what escapes the job file into log lines and mail sections.
#include <optional>
#include <string>

#include "glue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const glue::Logger logger("halvo.brevin.job");

const std::string kDashes(80, '-');

py::object os_module() { return py::module_::import("os"); }

std::string last_component(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path as the file system's bytes, and such bytes back as a name: a job
// file named in another encoding than the locale's keeps its own bytes.
std::string path_text(const py::object& path) { return py::bytes(os_module().attr("fsencode")(path)); }

py::object fs_name(const std::string& bytes) { return os_module().attr("fsdecode")(py::bytes(bytes)); }

// The job's name: a dot only begins an extension when something other than
// a dot stands before it ("job." -> "job", ".job" and "..job" stay).
std::string name_of(const std::string& path) {
    std::string last = last_component(path);
    auto dot = last.rfind('.');
    if (dot != std::string::npos && last.find_first_not_of('.') < dot) {
        return last.substr(0, dot);
    }
    return last;
}

// The uid's stem: a dot that is the first or the last character never
// begins a suffix, so "job." keeps its dot here while the name drops it.
std::string stem_of(const std::string& path) {
    std::string last = last_component(path);
    auto dot = last.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot + 1 != last.size()) {
        return last.substr(0, dot);
    }
    return last;
}

// Absolute and normalised by text alone; symbolic links stay as they are.
py::object absolute(const py::object& path) {
    py::object result = os_module().attr("path").attr("abspath")(path);
    // POSIX lets normpath keep exactly two leading slashes; a job file path
    // has no use for them.
    if (py::isinstance<py::str>(result) && py::bool_(result.attr("startswith")("//"))) {
        result = py::str("/") + result.attr("lstrip")("/");
    }
    return result;
}

// Ends the program with the parser's error; the parser never returns, but if
// a substitute does, no job may come into being from a bad path.
[[noreturn]] void reject(const py::object& runtime, const std::string& message) {
    runtime.attr("parser").attr("error")(message);
    glue::raise(PyExc_SystemExit, message);
}

void check_jobfile(const py::object& runtime, const py::object& path) {
    if (!py::bool_(path)) {
        reject(runtime, "Did you forget to provide a jobfile?");
    }
    py::object os = os_module();
    if (!py::bool_(os.attr("path").attr("isfile")(path))) {
        reject(runtime, glue::percent("The provided jobfile '%s' does not exist.", path));
    }
    if (!py::bool_(os.attr("access")(path, os.attr("R_OK")))) {
        reject(runtime, glue::percent("Jobfile '%s' cannot be read: invalid permissions", path));
    }
}

void add_section(const py::object& runtime, const py::object& title, const py::object& text) {
    runtime.attr("mail_report").attr("contents").attr("insert")(title, text, 0);
}

py::object pre_job() { return glue::late("halvo.brevin.plugins.stages", "PluginStage").attr("pre_job"); }
py::object post_job() { return glue::late("halvo.brevin.plugins.stages", "PluginStage").attr("post_job"); }

// The module's main, or a null object; any ordinary error reading it counts
// as "not defined".
py::object find_main(const py::object& module) {
    try {
        return module.attr("main");
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        return py::object();
    }
}

void run_jobfile(const py::object& self, const py::object& runtime) {
    // What the job file starts carries the run's cookie; clean_up ends it.
    py::object mark = glue::attr_or(runtime.attr("tasks"), "_mark_run", py::none());
    if (!mark.is_none()) {
        mark();
    }
    py::object importer = glue::late("halvo.utils.import_utils.flex", "FlexImporter")(
        glue::late("halvo.brevin.job", "MODULE_PREFIX"));
    py::object module = importer.attr("load")(self.attr("file"));
    py::object main = find_main(module);
    if (!main) {
        glue::raise(PyExc_RuntimeError,
                    glue::percent("Jobfile '%s' did not define main().\n"
                                  "Each jobfile must define a main() function as entry point",
                                  self.attr("name")));
    }
    // Only a parameter named "runtime" gets it; catch-alls do not ask for it.
    py::object spec = py::module_::import("inspect").attr("getfullargspec")(main);
    if (spec.attr("args").contains("runtime") || spec.attr("kwonlyargs").contains("runtime")) {
        main("runtime"_a = runtime);
    } else {
        main();
    }
}

void on_interrupt(const py::error_already_set& e, const py::object& runtime) {
    glue::HandlingScope handling(e);
    logger.warning("Ctrl+C keyboard interrupt detected...");
    logger.warning("Aborting run & cleaning up as fast as possible...");
    add_section(runtime, py::str("Execution Interrupted"), py::str("Jobfile aborted due to Ctrl+C input"));
}

void on_error(const py::error_already_set& e, const py::object& self, const py::object& runtime) {
    glue::HandlingScope handling(e);
    py::tuple exc_info = py::module_::import("sys").attr("exc_info")();
    py::object filter = glue::late("halvo.brevin.utils", "filter_exception");
    std::string text = "Caught error in jobfile '" + glue::str(self.attr("file")) + "':\n\n" +
                       glue::str(filter(exc_info[0], exc_info[1], exc_info[2]));
    logger.error(text);
    add_section(runtime, py::str("!!! Exception Occurred !!!"), py::str(text));
}

// The job file is over: a signal request no longer breaks into the run, whose
// wrap-up goes on (the command line acts on requests).
void wrap_up_begins() { glue::run_signals().attr("wrap_up_begins")(); }

void clean_up(const py::object& runtime) {
    wrap_up_begins();
    py::object tasks = runtime.attr("tasks");
    // From here on no task starts: every one started is ended and read below.
    py::object close = glue::attr_or(tasks, "_close", py::none());
    if (!close.is_none()) {
        close();
    }
    if (py::bool_(tasks.attr("active"))) {
        // Listed before the termination, logged after it. A task whose wait()
        // or run() the job file's end broke off was waited for: it is ended
        // like the others, but not dangling.
        // The section is left out only when every task listed was waited for;
        // a listing that comes back empty (the tasks ended meanwhile) is written.
        std::string text = "The following dangling tasks have been found:\n";
        std::size_t listed = 0;
        std::size_t waited_for = 0;
        for (auto task : tasks.attr("active")) {
            ++listed;
            if (py::bool_(glue::attr_or(task, "_waited_for", py::bool_(false)))) {
                ++waited_for;
            } else {
                text += "    - " + glue::str(task.attr("taskid")) + ": " + glue::str(task.attr("testscript")) + "\n";
            }
        }
        text += "\nThese tasks have been forcifully terminated. ";
        text += "Did you forget to call task.wait()?";
        tasks.attr("terminate")();
        if (listed == 0 || waited_for < listed) {
            logger.error(text);
            add_section(runtime, py::str("!!! Dangling Tasks Detected !!!"), py::str(text));
        }
    }
    // What the job file and the tasks' trees left behind ends with the run.
    py::object sweep = glue::attr_or(tasks, "_sweep_remains", py::none());
    if (!sweep.is_none()) {
        sweep();
    }
    // Inserting at the top from the last one leaves them in task order.
    py::list errors(tasks.attr("errors"));
    for (std::size_t i = errors.size(); i-- > 0;) {
        py::object task = errors[i];
        add_section(runtime, py::str(glue::percent("!!! Exception in Task - %s !!!", task.attr("name"))),
                    task.attr("error"));
    }
}

void finish_log() {
    logger.info(kDashes);
    logger.info("Job finished. Wrapping up...");
}

void run(py::object self) {
    py::object runtime = self.attr("runtime");
    logger.info(glue::percent("Starting job run: %s", self.attr("name")));
    logger.info(glue::percent("Vorlith directory: %s", runtime.attr("directory")));
    logger.info(kDashes);

    runtime.attr("plugins").attr("run")(self, "stage"_a = pre_job());
    py::object reporter = runtime.attr("reporter").attr("child")();
    reporter.attr("start")(self);

    if (py::bool_(runtime.attr("plugins").attr("has_errors")("stage"_a = pre_job()))) {
        // The plugin base has logged its error; the job file does not run.
        wrap_up_begins();
        reporter.attr("stop")();
        self.attr("update_job")();
        finish_log();
        return;
    }

    // Interrupts and ordinary errors of the job file end here; anything else
    // (an exit request) leaves after the clean-up, as does an error of a handler.
    std::optional<py::error_already_set> leaving;
    try {
        run_jobfile(self, runtime);
    } catch (py::error_already_set& e) {
        try {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                on_interrupt(e, runtime);
            } else if (glue::is_ordinary(e)) {
                on_error(e, self, runtime);
            } else {
                leaving = e;
            }
        } catch (py::error_already_set& failed) {
            leaving = failed;
        }
    }
    {
        // An error of the clean-up replaces the one waiting to leave, chained
        // to it as Python would do in a finally block.
        std::optional<glue::HandlingScope> handling;
        if (leaving) {
            handling.emplace(*leaving);
        }
        clean_up(runtime);
    }
    if (leaving) {
        throw *leaving;
    }

    // What an exit request out of the wrap-up leaves undone is done by the
    // command (halvo.cli.ending), which reads how far it came: a stage that
    // began never runs again.
    reporter.attr("stop")();
    self.attr("_job_closed") = true;
    self.attr("update_job")();
    self.attr("_job_updated") = true;
    self.attr("_post_job_begun") = true;
    runtime.attr("plugins").attr("run")(self, "stage"_a = post_job());
    finish_log();
}

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
    bool legacy = py::bool_(legacy_cli);
    py::object info = parser.attr("add_argument_group")("Job Information");
    info.attr("add_argument")("jobfile", "nargs"_a = "?", "action"_a = "store", "metavar"_a = "JOBFILE",
                              "help"_a = "target jobfile to be launched");
    py::object text = py::module_::import("builtins").attr("str");
    info.attr("add_argument")(glue::option(legacy, "job_uid"), "dest"_a = "job_uid", "type"_a = text,
                              "metavar"_a = "", "help"_a = "Unique ID identifiying this job run");
    info.attr("add_argument")(glue::option(legacy, "halvo_configuration"), "dest"_a = "halvo_configuration",
                              "type"_a = text, "metavar"_a = "", "help"_a = "halvo configuration override file");

    py::object tasks = parser.attr("add_argument_group")("Tasks");
    tasks.attr("add_argument")(glue::option(legacy, "task_uids"), "dest"_a = "task_uids",
                               "type"_a = glue::late("halvo.datastructures.logic", "logic_str"),
                               "metavar"_a = "LOGIC",
                               "default"_a = py::module_::import("argparse").attr("SUPPRESS"),
                               "help"_a = "Logic string to match task UIDs to run eg: \"Or('Task-[12]')\"");
    return parser;
}

void construct(glue::ClassRef cls, py::object self, py::object runtime, py::object jobfile, py::object job_uid) {
    // Both are resolved before any check; runtime.args is read only as a fallback.
    py::object path = py::bool_(jobfile) ? jobfile : runtime.attr("args").attr("jobfile");
    py::object uid = py::bool_(job_uid) ? job_uid : runtime.attr("args").attr("job_uid");
    check_jobfile(runtime, path);

    cls.super(self).attr("__init__")(runtime);
    self.attr("job_type") = "brevin";
    self.attr("uid") = py::bool_(uid) ? uid : self.attr("generate_uid")(path);
    self.attr("name") = fs_name(name_of(path_text(path)));
    self.attr("file") = absolute(path);
    self.attr("rerun_dict") = py::none();
    self.attr("rerun_condition") = py::list();
    self.attr("results") = glue::late("halvo.results", "ResultCounter")();
    for (const char* attr : {"starttime", "stoptime", "elapsedtime", "testbed", "testbed_file", "image", "release",
                             "branch", "meta"}) {
        self.attr(attr) = py::none();
    }
}

py::object generate_uid(py::object jobfile) {
    py::object now = glue::late("halvo.utils.utils", "get_time")();
    std::string time = py::str(now.attr("strftime")("%Y%b%d_%H:%M:%S.%f"));
    return py::str(fs_name(stem_of(path_text(jobfile)))) + py::str("." + time);
}

void update_job(py::object self) {
    py::object tree = self.attr("details")();
    if (!py::bool_(tree)) {
        return;
    }
    // The tree read at the end of the job stays until the process ends: the
    // cycle collector leaves it (and all else alive now) alone from here on,
    // instead of walking millions of objects again in the post-job stage and
    // once more at exit.
    py::module_::import("gc").attr("freeze")();
    self.attr("results").attr("update")(tree.attr("summary"));
    self.attr("starttime") = tree.attr("starttime");
    self.attr("stoptime") = tree.attr("stoptime");
    self.attr("elapsedtime") = tree.attr("runtime");
}

}  // namespace

PYBIND11_MODULE(job, m) {
    glue::init_module(m);
    m.attr("MODULE_PREFIX") = "halvo.brevin.jobs.";
    // The stages are read at call time, but a job module without them is unusable.
    py::module_::import("halvo.brevin.plugins.stages");

    py::object Component = glue::import_name("halvo.brevin.base", "Component");
    py::dict keywords;
    keywords["metaclass"] = glue::import_name("halvo.datastructures", "MetaClassFactory");
    glue::ClassBuilder job(m, "Job", py::make_tuple(Component), keywords);
    glue::ClassRef cls = job.ref();

    job.def_property("report", [](py::object self) { return self.attr("runtime").attr("mail_report"); })
        .def_classmethod("configure_parser(cls, parser, legacy_cli=True)", configure_parser)
        .def("__init__(self, runtime, jobfile=None, job_uid=None)",
             [cls](py::object self, py::object runtime, py::object jobfile, py::object job_uid) {
                 construct(cls, self, runtime, jobfile, job_uid);
             })
        .def_static("generate_uid(jobfile)", generate_uid)
        .def("details(self)", [](py::object self) { return self.attr("runtime").attr("details")(); })
        .def("update_job(self)", update_job)
        .def("run(self)", run);
    job.finish();
}
