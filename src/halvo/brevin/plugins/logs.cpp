// Logging plugins: which file the host's handlers write for the job and for
// every task, warnings into the log, and the host's live log viewer during
// and after the run. The handlers and the record format are the host's.
#include <unistd.h>

#include <string>

#include "glue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char* const kModule = "halvo.brevin.plugins.logs";
const glue::Logger logger(kModule);

// Read at call time, so the host objects bound in this module can be replaced.
py::object bound(const char* name) { return glue::late(kModule, name); }

py::object logging_module() { return py::module_::import("logging"); }
// Where the handlers of the run go: the top of the hierarchy that the root
// logger's records reach. The host may put a logger above the root logger,
// where a job file's or a test script's reconfiguration of the root logger
// leaves the run's handlers alone; else it is the root logger itself.
py::object top_logger() {
    py::object logger = logging_module().attr("getLogger")();
    for (py::object parent = logger.attr("parent"); !parent.is_none(); parent = logger.attr("parent")) {
        logger = parent;
    }
    return logger;
}

py::object base_plugin() { return glue::import_name("halvo.brevin.plugins.bases", "BasePlugin"); }

// ---------------------------------------------------------------- TaskLogPlugin

void init_task_log(py::module_& m) {
    glue::ClassBuilder b(m, "TaskLogPlugin", py::make_tuple(base_plugin()));
    glue::ClassRef cls = b.ref();
    b.attr("__doc__", py::str("Writes each task process's records into the task's own log file,\n"
                              "<run-information directory>/TaskLog.<task id>."));
    b.def("__init__(self, *args, **kwargs)",
          [cls](py::object self, py::tuple args, py::dict kwargs) {
              cls.super(self).attr("__init__")(*args, **kwargs);
              self.attr("tasklog_handler") = py::none();
          })
        .def("pre_task(self, task)",
             [](py::object self, py::object task) {
                 py::object handler = bound("managed_handlers").attr("tasklog");
                 self.attr("tasklog_handler") = handler;
                 // Plain concatenation (the task id never holds a "/"), of Python
                 // texts: a directory from an undecodable name holds surrogates.
                 py::object path = py::str(self.attr("runtime").attr("directory")) + py::str("/TaskLog.") +
                                   py::str(task.attr("taskid"));
                 handler.attr("changeFile")(path);
                 handler.attr("enableForked")();
                 top_logger().attr("addHandler")(handler);
             })
        .def("post_task(self, task)",
             [](py::object self, py::object) {
                 py::object handler = self.attr("tasklog_handler");
                 handler.attr("disableForked")();
                 top_logger().attr("removeHandler")(handler);
             });
    b.finish();
}

// ---------------------------------------------------------------- JobLogPlugin

// True where a signal request ended the run before its pre-job stage reached
// the plugin, so that `attribute` was never set: its post-job stage then has
// nothing to do (elsewhere the missing attribute is the stage's error).
bool pre_job_cut_short(const py::object& self, const char* attribute) {
    return !glue::attr_or(self, attribute, py::object()) &&
           py::bool_(glue::run_signals().attr("requests").attr("made"));
}

void init_job_log(py::module_& m) {
    glue::ClassBuilder b(m, "JobLogPlugin", py::make_tuple(base_plugin()));
    b.attr("__doc__", py::str("Writes the job process's records, and the runner's own records of every\n"
                              "task process, into <run-information directory>/JobLog.<job name>."));
    b.def("pre_job(self, job)",
          [](py::object self, py::object job) {
              py::object name = py::str("JobLog.{job.name}").attr("format")("job"_a = job);
              self.attr("joblog") =
                  py::module_::import("os").attr("path").attr("join")(self.attr("runtime").attr("directory"), name);
              self.attr("tasklog_handler") = bound("managed_handlers").attr("tasklog");
              py::object handler = self.attr("tasklog_handler");
              handler.attr("changeFile")(self.attr("joblog"));
              top_logger().attr("addHandler")(handler);
          })
        .def("pre_task(self, task)",
             [](py::object self, py::object) {
                 self.attr("module_logger") = logging_module().attr("getLogger")("halvo.brevin");
                 self.attr("task_handler") = bound("TaskLogHandler")(self.attr("joblog"));
                 py::object module_logger = self.attr("module_logger");
                 module_logger.attr("addHandler")(self.attr("task_handler"));
                 module_logger.attr("addHandler")(bound("managed_handlers").attr("screen"));
                 // The runner's records stay out of the task log.
                 module_logger.attr("propagate") = false;
             })
        .def("post_task(self, task)",
             [](py::object self, py::object) {
                 py::object handler = self.attr("task_handler");
                 handler.attr("close")();
                 py::object module_logger = self.attr("module_logger");
                 module_logger.attr("removeHandler")(handler);
                 module_logger.attr("removeHandler")(bound("managed_handlers").attr("screen"));
             })
        .def("post_job(self, job)", [](py::object self, py::object) {
            if (pre_job_cut_short(self, "tasklog_handler")) {
                return;
            }
            // The job log's last record says what the screen could not take,
            // where the host's screen drops what a stalled reader does not take.
            py::object screen = py::module_::import("sys").attr("modules").attr("get")("halvo.log.screen");
            py::object log_dropped = glue::attr_or(screen, "log_dropped", py::none());
            if (!log_dropped.is_none()) {
                log_dropped();
            }
            py::object handler = self.attr("tasklog_handler");
            handler.attr("close")();
            top_logger().attr("removeHandler")(handler);
        });
    b.finish();
}

// ---------------------------------------------------------------- LogWarnings

void init_log_warnings(py::module_& m) {
    glue::ClassBuilder b(m, "LogWarnings", py::make_tuple(base_plugin()));
    b.attr("__doc__", py::str("Turns on deprecation warnings and sends the interpreter's warnings to the log."));
    b.def("pre_job(self)", [](py::object) {
        py::object warnings = bound("warnings");
        warnings.attr("enable_deprecation_warnings")();
        warnings.attr("enable_warnings_to_log")();
    });
    b.finish();
}

// ---------------------------------------------------------------- LiveviewPlugin

const char* const kTip =
    "\n"
    "Pro Tip\n"
    "-------\n"
    "   Try the following command to view your logs:\n"
    "       halvo logs view\n";

// How long an ended viewer child gets before it is killed, where the runner
// has to collect it (it must not outlive the run or hold the port), and as
// long again after the kill (the module's VIEWER_GRACE).
constexpr double kViewerGrace = 5.0;

bool is_set(const py::object& value) { return py::bool_(value); }

void configure_liveview(py::object, py::object parser, py::object legacy_cli) {
    bool legacy = py::bool_(legacy_cli);
    py::object group = parser.attr("add_argument_group")("Liveview");
    group.attr("add_argument")(glue::option(legacy, "liveview"), "action"_a = "store_true", "default"_a = false,
                               "help"_a = "Starts a liveview server in a separate process");
    group.attr("add_argument")(glue::option(legacy, "liveview_host"), "dest"_a = "liveview_host",
                               "default"_a = "localhost", "metavar"_a = "HOST",
                               "help"_a = "Specify host for liveview server. Default is localhost");
    group.attr("add_argument")(glue::option(legacy, "liveview_port"), "dest"_a = "liveview_port", "default"_a = "",
                               "metavar"_a = "PORT", "help"_a = "Specify port for liveview server.");
    group.attr("add_argument")(glue::option(legacy, "liveview_hostname"), "dest"_a = "liveview_hostname",
                               "default"_a = "", "metavar"_a = "HOSTNAME",
                               "help"_a = "Displayed hostname for liveview.");
    group.attr("add_argument")(
        glue::option(legacy, "liveview_displayed_url"), "dest"_a = "liveview_displayed_url", "default"_a = "",
        "help"_a = "Displayed url for liveview, for example, http://<liveview_hostname>:<port>");
    group.attr("add_argument")(glue::option(legacy, "liveview_keepalive"), "dest"_a = "liveview_keepalive",
                               "action"_a = "store_true", "default"_a = false,
                               "help"_a = "Keep log viewer server alive after the run finishes.");
    group.attr("add_argument")(glue::option(legacy, "liveview_callback_url"), "dest"_a = "liveview_callback_url",
                               "default"_a = py::none(),
                               "help"_a = "Specify tangrim callback url for brennix run.");
    group.attr("add_argument")(glue::option(legacy, "liveview_callback_token"),
                               "dest"_a = "liveview_callback_token", "default"_a = py::none(),
                               "help"_a = "Specify tangrim token for brennix run.");
}

// A free port on `host`, as the system chooses it for a bind to port 0.
py::str probe_port(const py::object& host) {
    py::object probe = py::module_::import("socket").attr("socket")();
    py::str port;
    glue::closing(probe, [&] {
        probe.attr("bind")(py::make_tuple(host, 0));
        port = py::str(probe.attr("getsockname")()[py::int_(1)]);
    });
    return port;
}

// Whether the child ended within the grace (it is collected then); once a
// signal request is made, within what is left of the end's deadline (a
// killed one, `least` at least).
bool ended_within_grace(const py::object& process, double least) {
    py::object requests = glue::run_signals().attr("requests");
    try {
        process.attr("wait")("timeout"_a = requests.attr("time_left")(bound("VIEWER_GRACE"), least));
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("subprocess").attr("TimeoutExpired"))) {
            throw;
        }
        return false;
    }
}

// Waits for an ended child a short while, then kills it: collected, it
// neither lingers as a zombie nor keeps its port. One that no kill ends
// (stuck in the kernel) is not waited for any longer.
void collect(const py::object& process) {
    if (ended_within_grace(process, 0.0)) {
        return;
    }
    process.attr("kill")();
    if (!ended_within_grace(process, py::float_(glue::run_signals().attr("KILL_LANDS")))) {
        logger.warning("The live log viewer (pid " + glue::str(process.attr("pid")) +
                       ") could not be ended; it is left behind");
    }
}

// Registered when the child starts: a run whose post-job stage never runs
// must not leave the viewer behind. Only the process that started the child
// acts; a forked process that happens to run exit handlers leaves it alone.
void stop_at_exit(const py::object& process) {
    auto owner = static_cast<long>(getpid());
    py::object stopper = glue::function("stop_liveview_child()", [process, owner]() {
        if (static_cast<long>(getpid()) != owner) {
            return;
        }
        if (process.attr("poll")().is_none()) {
            process.attr("terminate")();
        }
        collect(process);
    });
    glue::late("atexit", "register")(stopper);
}

void liveview_pre_job(py::object self) {
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");
    if (!is_set(args.attr("liveview"))) {
        self.attr("liveview_process") = py::none();
        return;
    }
    py::list argv;
    // Adds "flag value" when the option `dest` has a value; says whether it did.
    auto pass_on = [&](const char* dest, const char* flag) {
        if (!is_set(args.attr(dest))) {
            return false;
        }
        argv.append(flag);
        argv.append(args.attr(dest));
        return true;
    };
    for (const char* word : {"halvo", "logs", "view"}) {
        argv.append(word);
    }
    argv.append(py::str(runtime.attr("vorlith").attr("vorlith_dir")));
    argv.append("--liveview");
    argv.append("--host");
    argv.append(args.attr("liveview_host"));

    if (!pass_on("liveview_port", "--port") && is_set(args.attr("liveview_keepalive"))) {
        // The viewer that replaces the runner at exit reads the port back.
        args.attr("liveview_port") = probe_port(args.attr("liveview_host"));
        pass_on("liveview_port", "--port");
        argv.append("--reuse-port");
    }
    pass_on("liveview_hostname", "--hostname");
    pass_on("liveview_displayed_url", "--displayed-url");
    if (pass_on("liveview_callback_url", "--callback-url")) {
        argv.append("--no-browser");
    }
    pass_on("liveview_callback_token", "--callback-token");
    pass_on("job_uid", "--job-uid");
    argv.append("-q");

    // An argument vector, never a shell: option values reach the viewer as they
    // stand. A session of its own keeps signals to the job's process group
    // away (the post-job stage stops it); it is killed when the job process
    // dies, also while it is held stopped.
    py::object die_with_job = glue::late("functools", "partial")(
        glue::late("halvo.brevin.tasks", "die_with_parent"), static_cast<long>(getpid()));
    py::object process = glue::late("subprocess", "Popen")(argv, "close_fds"_a = true, "start_new_session"_a = true,
                                                           "preexec_fn"_a = die_with_job);
    self.attr("liveview_process") = process;
    stop_at_exit(process);
}

void liveview_post_job(py::object self) {
    if (pre_job_cut_short(self, "liveview_process")) {
        return;
    }
    py::object process = self.attr("liveview_process");
    if (!process.is_none()) {
        process.attr("terminate")();
    }
    const char* handler = is_set(self.attr("runtime").attr("args").attr("liveview_keepalive")) ? "hijack_main"
                                                                                                 : "print_tip";
    glue::late("atexit", "register")(self.attr(handler));
}

void flush_standard_streams() {
    py::module_ sys = py::module_::import("sys");
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = sys.attr(name);
        if (!stream.is_none()) {
            stream.attr("flush")();
        }
    }
}

void hijack_main(py::object self) {
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");
    py::object program = glue::late("shutil", "which")("halvo");
    py::object archive = runtime.attr("archive");
    if (program.is_none() || !is_set(archive)) {
        // Nothing to put in the runner's place: say why and leave the tip.
        py::module_::import("builtins")
            .attr("print")(program.is_none() ? "Cannot keep the log viewer alive: 'halvo' is not on the search path."
                                             : "Cannot keep the log viewer alive: this run kept no archive.",
                           "file"_a = py::module_::import("sys").attr("stderr"));
        self.attr("print_tip")();
        return;
    }
    // The viewer child of the run listens on the same host and port.
    py::object process = glue::attr_or(self, "liveview_process", py::none());
    if (!process.is_none()) {
        collect(process);
    }
    py::list argv;
    for (const char* word : {"halvo logs view", "logs", "view", "--archive"}) {
        argv.append(word);
    }
    argv.append(archive);
    argv.append("--host");
    argv.append(args.attr("liveview_host"));
    argv.append("--port");
    argv.append(args.attr("liveview_port"));
    argv.append("--no-browser");
    argv.append("--reuse-port");
    // Whatever the runner printed must not vanish with its buffers.
    flush_standard_streams();
    glue::late("os", "execv")(program, argv);
}

void init_liveview(py::module_& m) {
    glue::ClassBuilder b(m, "LiveviewPlugin", py::make_tuple(base_plugin()));
    b.attr("__doc__", py::str("Runs the host's live log viewer on the run-information directory while the job\n"
                              "runs and, with keepalive, in place of the runner once it ends."));
    b.def_classmethod("configure_parser(cls, parser, legacy_cli=True)", configure_liveview)
        .def("pre_job(self)", liveview_pre_job)
        .def("post_job(self)", liveview_post_job)
        .def("hijack_main(self)", hijack_main)
        .def("print_tip(self)", [](py::object) { py::module_::import("builtins").attr("print")(kTip); });
    b.finish();
}

}  // namespace

PYBIND11_MODULE(logs, m) {
    glue::init_module(m);
    m.attr("managed_handlers") = py::module_::import("halvo.log.managed_handlers");
    m.attr("VIEWER_GRACE") = kViewerGrace;
    m.attr("TaskLogHandler") = glue::import_name("halvo.log", "TaskLogHandler");
    m.attr("warnings") = py::module_::import("halvo.log.warnings");
    init_task_log(m);
    init_job_log(m);
    init_log_warnings(m);
    init_liveview(m);
}
