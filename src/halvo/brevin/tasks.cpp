// Task execution: every task runs one test script under its harness in a
// child forked from the job process, between its pre-task and post-task
// plugin stages; the task manager keeps the run's tasks.
#include <algorithm>
#include <chrono>
#include <string>

#include "glue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const glue::Logger logger("halvo.brevin.tasks");
constexpr int kDebug = 10;
// Seconds the descendants get, all together, between terminate and kill.
constexpr double kGrace = 1.0;

// Host facilities are bound on the module when it loads and read back at
// call time, so callers and tests may replace them.
py::object bound(const char* name) { return glue::late("halvo.brevin.tasks", name); }

py::object stage(const char* name) { return bound("PluginStage").attr(name); }

py::object os_path(const char* name) { return py::module_::import("os.path").attr(name); }

// Python's a + b and a == b on any two values.
py::object plus(py::object a, py::object b) { return a + b; }
bool equals(py::object a, py::object b) { return a.equal(b); }

// ---------------------------------------------------------------- Task

// The one no-op that a filtered task carries as start, join and wait.
void disarm(py::object self) {
    py::object noop = glue::function("noop(*args, **kwargs)", [](py::tuple, py::dict) {});
    self.attr("join") = noop;
    self.attr("start") = noop;
    self.attr("wait") = noop;
}

void task_init(const glue::ClassRef& cls, py::object self, py::object testscript, py::object taskid,
               py::object test_harness, py::object runtime, py::dict kwargs) {
    if (runtime.is_none()) {
        runtime = glue::late("halvo.brevin", "runtime");
    }
    self.attr("runtime") = runtime;
    py::object manager = runtime.attr("tasks");
    self.attr("manager") = manager;
    if (!py::bool_(runtime.attr("job"))) {
        glue::raise(PyExc_RuntimeError, "Cannot start a task when no job is running.");
    }
    self.attr("_shared_ns") = runtime.attr("synchro").attr("Namespace")();
    // Textual only: a symlinked script keeps the path it was given by.
    py::object script = os_path("abspath")(testscript);
    self.attr("testscript") = script;
    self.attr("harness") = py::module_::import("importlib").attr("import_module")(test_harness);

    py::object id = taskid;
    if (!py::bool_(id)) {
        py::object number = plus(plus(manager.attr("count"), manager.attr("skipped_task_count")), py::int_(1));
        id = py::str(glue::percent("Task-%s", number));
    }
    id = id.attr("replace")("/", "_");

    py::object task_uids = glue::attr_or(runtime.attr("args"), "task_uids", py::none());
    if (py::bool_(task_uids) && !py::bool_(task_uids(id))) {
        if (logger.enabled(kDebug)) {
            logger.debug("Task ID " + glue::str(id) + " not matching " + glue::str(task_uids) +
                         ", not executing task " + glue::str(id));
        }
        disarm(self);
        manager.attr("skipped_task_count") = plus(manager.attr("skipped_task_count"), py::int_(1));
        return;
    }

    bool rerun_skip = false;
    self.attr("rerun_skip") = false;
    py::object rerun_dict = runtime.attr("job").attr("rerun_dict");
    if (!rerun_dict.is_none()) {
        rerun_skip = true;
        for (auto key : rerun_dict) {
            if (equals(rerun_dict[key]["testscript"], script) && equals(py::reinterpret_borrow<py::object>(key), id)) {
                rerun_skip = false;
                break;
            }
        }
        self.attr("rerun_skip") = rerun_skip;
    }

    cls.super(self).attr("__init__")("name"_a = id, "kwargs"_a = kwargs);
    // The process base drops its reference to the mapping once it has
    // forked; the task's keyword arguments stay readable after start().
    self.attr("_task_kwargs") = self.attr("_kwargs");

    if (rerun_skip) {
        manager.attr("skipped_task_count") = plus(manager.attr("skipped_task_count"), py::int_(1));
        disarm(self);
        logger.info(glue::percent("%s does not meet rerun conditions. Therefore, it will be skipped.", id));
    } else {
        manager.attr("register")(self);
    }
}

py::object read_shared(py::object self, const char* name, py::object fallback) {
    return glue::attr_or(self.attr("_shared_ns"), name, fallback);
}

bool debugger_asked(py::object self) {
    if (py::bool_(self.attr("kwargs").attr("get")("pdb"))) {
        return true;
    }
    py::object argv = py::module_::import("sys").attr("argv");
    return argv.contains("-pdb") || argv.contains("--pdb");
}

// The debugger reads the terminal: give the child descriptor 0 back as its
// standard input when the process facility replaced it.
void prepare_debugger_stdin(py::object self) {
    if (!debugger_asked(self)) {
        return;
    }
    py::module_ sys = py::module_::import("sys");
    if (sys.attr("stdin").attr("fileno")().equal(py::int_(0))) {
        return;
    }
    try {
        sys.attr("stdin") = py::module_::import("builtins").attr("open")(0);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        logger.warning("stdin could not be opened for pdb");
    }
}

void task_run(py::object self) {
    bound("sig_handlers").attr("restore_sigint_handler")();
    py::object name = self.attr("name");
    logger.info(glue::percent("Starting task execution: %s", name));
    logger.info(glue::percent("    test harness = %s", self.attr("harness").attr("__name__")));
    logger.info(glue::percent("    testscript   = %s", self.attr("testscript")));
    prepare_debugger_stdin(self);

    py::object plugins = self.attr("runtime").attr("plugins");
    plugins.attr("run")(self, "stage"_a = stage("pre_task"));
    if (py::bool_(plugins.attr("has_errors")("stage"_a = stage("pre_task")))) {
        self.attr("result") = plus(self.attr("result"), bound("Blocked"));
    } else {
        try {
            py::dict kwargs = self.attr("kwargs");
            self.attr("result") = self.attr("_run")(**kwargs);
        } catch (py::error_already_set& e) {
            if (!glue::is_ordinary(e)) {
                throw;
            }
            glue::HandlingScope handling(e);
            self.attr("error_handler")(e.value());
        }
        plugins.attr("run")(self, "stage"_a = stage("post_task"));
    }
    logger.info(glue::percent("Finished task execution: %s", name));
}

void task_error_handler(py::object self, py::object) {
    py::object exc_info = py::module_::import("sys").attr("exc_info")();
    py::object text = bound("utils").attr("filter_exception")(*exc_info);
    self.attr("error") = text;
    std::string reason = "Caught error during task execution: " + glue::str(self.attr("name")) + ": " +
                         glue::str(os_path("basename")(self.attr("testscript")));
    std::string message = reason + "\n" + glue::str(text);
    self.attr("result") = bound("Errored").attr("clone")("reason"_a = reason, "data"_a = text);
    self.attr("runtime").attr("reporter").attr("client").attr("add_detail")("detail"_a = message);
    logger.error(message);
}

// Names the harness's run takes by keyword: a catch-all does not count.
py::set declared_names(py::object run) {
    py::object inspect = py::module_::import("inspect");
    py::object kinds = inspect.attr("Parameter");
    py::object by_name = kinds.attr("POSITIONAL_OR_KEYWORD");
    py::object keyword_only = kinds.attr("KEYWORD_ONLY");
    py::set names;
    for (auto param : inspect.attr("signature")(run).attr("parameters").attr("values")()) {
        py::object kind = param.attr("kind");
        if (kind.equal(by_name) || kind.equal(keyword_only)) {
            names.add(param.attr("name"));
        }
    }
    return names;
}

py::object task_run_harness(py::object self, py::dict kwargs) {
    py::object runtime = self.attr("runtime");
    if (!kwargs.contains("testbed")) {
        kwargs["testbed"] = runtime.attr("job").attr("testbed");
    }
    if (!kwargs.contains("vorlith_dir")) {
        kwargs["vorlith_dir"] = runtime.attr("directory");
    }
    py::object harness = self.attr("harness");
    py::object reporter = harness.attr("OrvReporter")("client"_a = runtime.attr("reporter").attr("client"),
                                                      "vorlith_dir"_a = runtime.attr("directory"),
                                                      "task_id"_a = self.attr("name"));
    py::object main = harness.attr("Main")();
    py::object run = main.attr("run");
    py::set names = declared_names(run);
    if (names.contains("runtime") && !kwargs.contains("runtime")) {
        kwargs["runtime"] = runtime;
    }
    if (names.contains("uid") && !kwargs.contains("uid")) {
        kwargs["uid"] = self.attr("uid");
    }

    py::dict call;
    call["testable"] = self.attr("testscript");
    call["reporter"] = reporter;
    for (auto item : kwargs) {
        if (call.contains(item.first)) {
            // What the interpreter says for run(testable=..., **{"testable": ...}).
            std::string owner = glue::str(glue::attr_or(run, "__qualname__", py::str("run")));
            glue::raise(PyExc_TypeError, owner + "() got multiple values for keyword argument '" +
                                             glue::str(item.first) + "'");
        }
        call[item.first] = item.second;
    }
    return run(**call);
}

void task_wait(py::object self, py::object max_runtime) {
    self.attr("join")(max_runtime);
    if (py::bool_(self.attr("is_alive")())) {
        self.attr("terminate")();
        glue::raise(PyExc_TimeoutError, "Task '" + glue::str(self.attr("taskid")) +
                                            "' has exceeded its max runtime of '" + glue::str(max_runtime) +
                                            "' seconds. It has been terminated forcefully.");
    }
}

// A task that the task-uid filter rejected has no process part at all.
py::object process_id(py::handle self) { return glue::attr_or(self, "pid", py::none()); }

std::string process_name(py::handle proc) {
    try {
        return glue::str(proc.attr("name")());
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        return "pid " + glue::str(proc.attr("pid"));
    }
}

// Signals to one descendant may fail (it ended meanwhile, or refuses):
// that must not stop the others from being handled.
void signal_quietly(py::handle proc, const char* how) {
    try {
        proc.attr(how)();
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
    }
}

bool ended(py::handle proc, py::object psutil) {
    try {
        return proc.attr("status")().equal(psutil.attr("STATUS_ZOMBIE"));
    } catch (py::error_already_set& e) {
        if (e.matches(psutil.attr("NoSuchProcess"))) {
            return true;
        }
        if (!glue::is_ordinary(e)) {
            throw;
        }
        return false;  // unreadable: try the kill, which is guarded
    }
}

// Waits up to `grace` seconds in all for the processes to end and gives back
// the survivors. A descendant that obeyed stays a zombie until the task
// process, still running, reaps it; psutil counts zombies as alive, so they
// are taken as ended here and only real survivors are killed.
py::list survivors(py::list procs, double grace, py::object psutil) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(grace);
    py::list alive = procs;
    while (py::len(alive) > 0) {
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        py::tuple result = psutil.attr("wait_procs")(alive, "timeout"_a = std::max(0.0, std::min(left, 0.05)));
        py::list running;
        for (auto proc : py::list(result[1])) {
            if (!ended(proc, psutil)) {
                running.append(proc);
            }
        }
        alive = running;
        if (left <= 0) {
            break;
        }
    }
    return alive;
}

void task_terminate(const glue::ClassRef& cls, py::object self) {
    py::object pid = process_id(self);
    if (pid.is_none()) {
        return;
    }
    py::object psutil = bound("psutil");
    py::list descendants;
    // Once the exit is collected the pid may be another process's: only a
    // task process that has not been collected is looked up.
    if (py::bool_(cls.super(self).attr("is_alive")())) {
        try {
            descendants = psutil.attr("Process")(pid).attr("children")("recursive"_a = true);
        } catch (py::error_already_set& e) {
            if (!e.matches(psutil.attr("NoSuchProcess"))) {
                throw;
            }
        }
    }
    std::string taskid = glue::str(self.attr("taskid"));
    for (auto proc : descendants) {
        if (logger.enabled(kDebug)) {
            logger.debug("terminating task " + taskid + " child process: " + process_name(proc));
        }
        signal_quietly(proc, "terminate");
    }
    if (py::len(descendants) > 0) {
        py::list killed = survivors(descendants, kGrace, psutil);
        for (auto proc : killed) {
            if (logger.enabled(kDebug)) {
                logger.debug("killing task " + taskid + " child process: " + process_name(proc));
            }
            signal_quietly(proc, "kill");
        }
        // A kill lands a moment later: see it land, so nothing of the
        // tree runs once terminate() returns.
        survivors(killed, kGrace, psutil);
    }
    cls.super(self).attr("terminate")();
}

void init_task(py::module_& m, py::object process_base) {
    glue::ClassBuilder b(m, "Task", py::make_tuple(process_base));
    glue::ClassRef cls = b.ref();
    b.def("__init__(self, testscript, taskid=None, test_harness='halvo.qintal', runtime=None, **kwargs)",
          [cls](py::object self, py::object testscript, py::object taskid, py::object test_harness,
                py::object runtime, py::dict kwargs) {
              task_init(cls, self, testscript, taskid, test_harness, runtime, kwargs);
          })
        .def_property("kwargs", [](py::object self) { return self.attr("_task_kwargs"); })
        .def_property("taskid", [](py::object self) { return self.attr("name"); })
        .def_property("uid", [](py::object self) { return bound("TestableId")(self.attr("name")); })
        .def_property(
            "result", [](py::object self) { return read_shared(self, "result", bound("Passed")); },
            [](py::object self, py::object value) { self.attr("_shared_ns").attr("result") = value; })
        .def_property(
            "error", [](py::object self) { return read_shared(self, "error", py::none()); },
            [](py::object self, py::object value) { self.attr("_shared_ns").attr("error") = value; })
        .def("run(self)", task_run)
        .def("error_handler(self, e)", task_error_handler)
        .def("_run(self, **kwargs)", task_run_harness)
        .def("start(self)", [cls](py::object self) { cls.super(self).attr("start")(); })
        .def("wait(self, max_runtime=None)", task_wait)
        .def("terminate(self)", [cls](py::object self) { task_terminate(cls, self); });
    b.finish();
}

// ---------------------------------------------------------------- TaskManager

py::list registry(py::object self) { return self.attr("_tasks"); }

bool has_error(py::handle task) {
    py::object error = task.attr("error");
    return !error.is_none() && !error.equal(py::str(""));
}

py::tuple errored_tasks(py::object self) {
    py::list found;
    for (auto task : registry(self)) {
        if (has_error(task)) {
            found.append(task);
        }
    }
    return py::tuple(found);
}

// The manager's runtime goes to the task unless the caller named one, by
// keyword or as the fourth positional argument.
void add_runtime(py::object self, const py::tuple& args, py::dict& kwargs) {
    if (!kwargs.contains("runtime") && py::len(args) < 4) {
        kwargs["runtime"] = self.attr("runtime");
    }
}

py::object run_task(const py::tuple& args, const py::dict& kwargs, py::object max_runtime) {
    py::object task = bound("Task")(*args, **kwargs);
    task.attr("start")();
    task.attr("wait")(max_runtime);
    return task.attr("result");
}

void init_manager(py::module_& m, py::object component) {
    glue::ClassBuilder b(m, "TaskManager", py::make_tuple(component));
    glue::ClassRef cls = b.ref();
    b.def("__init__(self, *args, **kwargs)",
          [cls](py::object self, py::tuple args, py::dict kwargs) {
              cls.super(self).attr("__init__")(*args, **kwargs);
              self.attr("_tasks") = py::list();
              self.attr("skipped_task_count") = 0;
          })
        .def("__iter__(self)", [](py::object self) { return registry(self).attr("__iter__")(); })
        .def("__len__(self)", [](py::object self) { return py::len(registry(self)); })
        .def("__getitem__(self, key)",
             [](py::object self, py::object key) -> py::object {
                 py::list tasks = registry(self);
                 if (py::isinstance<py::int_>(key) || py::isinstance<py::slice>(key)) {
                     return tasks.attr("__getitem__")(key);
                 }
                 for (auto task : tasks) {
                     if (equals(task.attr("taskid"), key)) {
                         return py::reinterpret_borrow<py::object>(task);
                     }
                 }
                 glue::raise(PyExc_ValueError, glue::percent("No such task known: %s", key));
             })
        .def_property("error_str",
                      [](py::object self) {
                          std::size_t failed = py::len(errored_tasks(self));
                          return failed > 0 ? glue::percent("(%s failed to run)", py::int_(failed)) : std::string();
                      })
        .def_property("count", [](py::object self) { return py::len(registry(self)); })
        .def("terminate(self)",
             [](py::object self) {
                 for (auto task : registry(self)) {
                     if (process_id(task).is_none()) {
                         continue;
                     }
                     task.attr("terminate")();
                     // A task that ignores its terminate signal would hold the
                     // run here for good: after a grace time it is killed.
                     task.attr("join")(bound("TERMINATE_GRACE"));
                     if (py::bool_(task.attr("is_alive")())) {
                         logger.warning(glue::percent("Task %s ignored its terminate signal; killing it",
                                                      task.attr("taskid")));
                         task.attr("kill")();
                         task.attr("join")();
                     }
                 }
             })
        .def("register(self, task)", [](py::object self, py::object task) { registry(self).append(task); })
        .def_property("active",
                      [](py::object self) {
                          py::list alive;
                          for (auto task : registry(self)) {
                              if (py::bool_(task.attr("is_alive")())) {
                                  alive.append(task);
                              }
                          }
                          return py::tuple(alive);
                      })
        .def_property("errors", errored_tasks)
        .def_property("result",
                      [](py::object self) {
                          py::object total = py::int_(0);
                          for (auto task : registry(self)) {
                              total = plus(total, task.attr("result"));
                          }
                          return total;
                      })
        .def("Task(self, *args, **kwargs)",
             [](py::object self, py::tuple args, py::dict kwargs) {
                 add_runtime(self, args, kwargs);
                 return bound("Task")(*args, **kwargs);
             })
        .def("run(self, *args, max_runtime=None, **kwargs)",
             [](py::object self, py::tuple args, py::object max_runtime, py::dict kwargs) {
                 add_runtime(self, args, kwargs);
                 return run_task(args, kwargs, max_runtime);
             });
    b.finish();
}

}  // namespace

PYBIND11_MODULE(tasks, m) {
    glue::init_module(m);
    // Every task is a forked copy of the job process, whatever start method
    // the platform prefers.
    py::object context = py::module_::import("multiprocessing").attr("get_context")("fork");
    m.attr("fork_context") = context;
    // Seconds the manager's terminate() gives a task process before it kills it.
    m.attr("TERMINATE_GRACE") = 5.0;
    py::object component = py::module_::import("halvo.brevin.base").attr("Component");
    m.attr("Component") = component;
    m.attr("PluginStage") = py::module_::import("halvo.brevin.plugins.stages").attr("PluginStage");
    py::module_ results = py::module_::import("halvo.results");
    m.attr("Errored") = results.attr("Errored");
    m.attr("Blocked") = results.attr("Blocked");
    m.attr("Passed") = results.attr("Passed");
    m.attr("TestableId") = py::module_::import("halvo.results.context").attr("TestableId");
    m.attr("sig_handlers") = py::module_::import("halvo.utils.sig_handlers");
    m.attr("utils") = py::module_::import("halvo.brevin.utils");
    m.attr("psutil") = py::module_::import("psutil");

    init_manager(m, component);
    init_task(m, context.attr("Process"));

    m.attr("run") = glue::function("run(*args, max_runtime=None, **kwargs)",
                                   [](py::tuple args, py::object max_runtime, py::dict kwargs) {
                                       if (kwargs.contains("testbed")) {
                                           logger.warning(
                                               "Attempting to run task with testbed argument inside jobfile. "
                                               "This may result in pre-job plugins using a different testbed "
                                               "than intended.\n"
                                               "Use --testbed-file argument to ensure consistency.");
                                       }
                                       return run_task(args, kwargs, max_runtime);
                                   });
}
