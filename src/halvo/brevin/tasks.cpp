// Task execution: every task runs one test script under its harness in a
// child forked from the job process, between its pre-task and post-task
// plugin stages; the task manager keeps the run's tasks. Process trees are
// task_trees.hpp's (task_trees.cpp and the task_*.cpp beside it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "glue.hpp"
#include "task_trees.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const glue::Logger logger("halvo.brevin.tasks");
constexpr int kDebug = 10;

using task_trees::become_tree_root;
using task_trees::bound;
using task_trees::end_own_tree;
using task_trees::end_task_tree_handler;
using task_trees::ignore_interrupts;
using task_trees::signal_on_parent_death;
using task_trees::end_trees;
using task_trees::left_behind;
using task_trees::process_id;
using task_trees::record_termination;

py::object stage(const char* name) { return bound("PluginStage").attr(name); }

py::object os_path(const char* name) { return py::module_::import("os.path").attr(name); }

// Python's a + b and a == b on any two values.
py::object plus(py::object a, py::object b) { return a + b; }
bool equals(py::object a, py::object b) { return a.equal(b); }

// ---------------------------------------------------------------- signals and threads
//
// Tasks may be started, collected and ended from several threads at once: one
// lock (the module's reentrant `_task_lock`) serialises these operations, and
// with them multiprocessing's own polling of its children, which every start
// runs. Each is also a step that a signal request waits for, and a request
// stops every later start, from any thread (glue::run_signals).

py::object requests() { return glue::run_signals().attr("requests"); }

class TasksLocked {
public:
    TasksLocked() : lock_(bound("_task_lock")) { lock_.attr("acquire")(); }
    ~TasksLocked() { glue::call_quietly(lock_, "release"); }
    TasksLocked(const TasksLocked&) = delete;
    TasksLocked& operator=(const TasksLocked&) = delete;

private:
    py::object lock_;
};

// The step and the lock of one start, collection or ending of tasks. leave()
// lets go of both; a request that came meanwhile is raised there.
class Exclusive {
public:
    Exclusive() { locked_.emplace(); }
    void leave() {
        locked_.reset();
        step_.leave();
    }

private:
    glue::SignalStep step_;
    std::optional<TasksLocked> locked_;
};

sigset_t signal_set(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signum : signals) {
        sigaddset(&set, signum);
    }
    return set;
}

void unblock(std::initializer_list<int> signals) {
    sigset_t set = signal_set(signals);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The run's one way to block the request signals around a fork
// (glue::run_signals): a task process starts with them blocked, and
// takes them once its own handling is set. leave() unblocks them; a handler
// that a signal which came meanwhile runs may raise there (a job file's own).
class SignalsBlocked {
public:
    SignalsBlocked() : blocked_(glue::run_signals().attr("SignalsBlocked")()) { blocked_.attr("__enter__")(); }
    void leave() {
        py::object blocked = std::move(blocked_);
        blocked.attr("__exit__")(py::none(), py::none(), py::none());
    }
    ~SignalsBlocked() {
        if (blocked_) {
            glue::call_quietly(blocked_, "__exit__");  // an error leaves: it is the one that counts
        }
    }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    py::object blocked_;
};

// ---------------------------------------------------------------- Task

// The one no-op that a filtered task carries as start, join and wait.
void disarm(py::object self) {
    py::object noop = glue::function("noop(*args, **kwargs)", [](py::tuple, py::dict) {});
    self.attr("join") = noop;
    self.attr("start") = noop;
    self.attr("wait") = noop;
}

// Names the harness's run takes by keyword: a catch-all does not count.
py::frozenset inspected_names(const py::handle& run) {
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
    return py::frozenset(names);
}

// The names of a bound run, kept per function it binds: learnt in the job
// process when a task is made, so task processes parse no signature.
glue::FunctionFacts<py::object>& bound_run_names() {
    static auto* known = new glue::FunctionFacts<py::object>(64, true);  // outlives the interpreter on purpose
    return *known;
}

py::frozenset declared_names(const py::object& run) {
    if (!PyMethod_Check(run.ptr())) {
        return inspected_names(run);
    }
    return bound_run_names().get(run, [&] { return py::object(inspected_names(run)); });
}

// For the harness's Main.run, a plain function of the class: what it gives
// bound does not depend on the instance, so a stand-in instance does.
void learn_harness_names(const py::object& harness) {
    py::object main = glue::attr_or(harness, "Main", py::none());
    if (!PyType_Check(main.ptr())) {
        return;
    }
    PyObject* run = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(main.ptr()), py::str("run").ptr());
    if (run == nullptr || !PyFunction_Check(run)) {
        return;
    }
    try {
        py::object stand_in = glue::late("builtins", "object")();
        declared_names(glue::late("types", "MethodType")(py::handle(run), stand_in));
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        // Left to the task process, which inspects inside its guarded run.
    }
}

// Whether the rerun selection names the task by its id with its script. A
// dict is looked up by the id: a big rerun makes as many tasks as it names,
// and a walk per task would make that quadratic. Other mappings are walked.
bool rerun_selects(const py::object& selection, const py::object& id, const py::object& script) {
    if (PyDict_CheckExact(selection.ptr())) {
        PyObject* entry = PyDict_GetItemWithError(selection.ptr(), id.ptr());  // borrowed
        if (entry == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            return false;
        }
        return equals(py::reinterpret_borrow<py::object>(entry)["testscript"], script);
    }
    for (auto key : selection) {
        if (equals(selection[key]["testscript"], script) && equals(py::reinterpret_borrow<py::object>(key), id)) {
            return true;
        }
    }
    return false;
}

void task_init(const glue::ClassRef& cls, py::object self, py::object testscript, py::object taskid,
               py::object test_harness, py::object runtime, py::dict kwargs) {
    if (runtime.is_none()) {
        runtime = glue::late("halvo.brevin", "runtime");
    }
    self.attr("runtime") = runtime;
    self.attr("termination") = py::none();
    py::object manager = runtime.attr("tasks");
    self.attr("manager") = manager;
    if (!py::bool_(runtime.attr("job"))) {
        glue::raise(PyExc_RuntimeError, "Cannot start a task when no job is running.");
    }
    self.attr("_outcome") = py::dict();
    // Textual only: a symlinked script keeps the path it was given by.
    py::object script = os_path("abspath")(testscript);
    self.attr("testscript") = script;
    py::object harness = py::module_::import("importlib").attr("import_module")(test_harness);
    self.attr("harness") = harness;
    learn_harness_names(harness);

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
        rerun_skip = !rerun_selects(rerun_dict, id, script);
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

// ---------------------------------------------------------------- outcome channel
//
// A task's `result` and `error` are shared by the job process, the task
// process and whatever that starts, as one namespace would be, without a
// server: every process keeps the values in the task's `_outcome` mapping (a
// forked process starts from its parent's copy), and once the task has
// started, every store is also appended as a record to the task's outcome
// file, an in-memory file that the processes share. Before every read and
// store a process takes in the records appended since it last looked, so all
// of them see every store in one order, from the moment the store returned.

constexpr std::size_t kHeader = 8;  // the length of the record that follows

int outcome_fd(const py::dict& state) {
    py::object fd = state.attr("get")("_outcome_fd");
    return fd.is_none() ? -1 : fd.cast<int>();
}

void take_in(const py::object& self) {
    py::dict state = self.attr("__dict__");
    int fd = outcome_fd(state);
    if (fd < 0) {
        return;
    }
    auto at = state["_outcome_at"].cast<std::int64_t>();
    py::dict known = state["_outcome"];
    std::string record;
    for (;;) {
        std::uint64_t size = 0;
        if (::pread(fd, &size, kHeader, at) != static_cast<ssize_t>(kHeader)) {
            break;  // nothing new (or a record still being written)
        }
        record.resize(size);
        if (::pread(fd, record.data(), size, at + kHeader) != static_cast<ssize_t>(size)) {
            break;
        }
        py::tuple entry = py::module_::import("pickle").attr("loads")(py::bytes(record));
        known[entry[0]] = entry[1];
        at += static_cast<std::int64_t>(kHeader + size);
    }
    state["_outcome_at"] = at;
}

py::object outcome_get(const py::object& self, const char* name, py::object fallback) {
    take_in(self);
    py::dict known = self.attr("_outcome");
    return known.contains(name) ? py::object(known[name]) : fallback;
}

void outcome_set(const py::object& self, const char* name, const py::object& value) {
    py::dict state = self.attr("__dict__");
    int fd = outcome_fd(state);
    if (fd < 0) {
        py::dict known = state["_outcome"];
        known[name] = value;
        return;
    }
    std::string data = py::bytes(py::module_::import("pickle").attr("dumps")(py::make_tuple(name, value)));
    std::uint64_t size = data.size();
    data.insert(0, reinterpret_cast<const char*>(&size), kHeader);
    // One write of the whole record: appended whole, never interleaved.
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written != static_cast<ssize_t>(data.size())) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    take_in(self);
}

// Made by start() in the job process, before the fork.
void open_outcome(const py::object& self) {
    int fd = ::memfd_create("halvo-task-outcome", MFD_CLOEXEC);
    if (fd < 0 || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    py::dict state = self.attr("__dict__");
    state["_outcome_at"] = 0;
    state["_outcome_fd"] = fd;
}

// Once the task's process is collected nothing else writes: the job process
// keeps what it took in and lets go of the file.
void close_outcome(const py::object& self) {
    take_in(self);
    py::dict state = self.attr("__dict__");
    int fd = outcome_fd(state);
    if (fd >= 0) {
        state["_outcome_fd"] = py::none();
        ::close(fd);
    }
}

py::object read_shared(py::object self, const char* name, py::object fallback) {
    return outcome_get(self, name, fallback);
}

}  // namespace

py::object task_trees::stored_result(py::handle task) {
    return read_shared(py::reinterpret_borrow<py::object>(task), "result", py::none());
}

namespace {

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

// The operation `op` of the run's report client, None where the runtime has
// no client (outside a run) or the host's client does not offer it: a task's
// own entry in the report is an extra that only some hosts keep.
py::object report_op(const py::object& self, const char* op) {
    py::object reporter = glue::attr_or(self.attr("runtime"), "reporter", py::none());
    return glue::attr_or(glue::attr_or(reporter, "client", py::none()), op, py::none());
}

void task_run(py::object self) {
    // The run's fork hook gave the task process the interpreter's own
    // interrupt handling already; one forked outside the run's handling gets it here.
    if (!glue::late("_signal", "getsignal")(SIGINT).is(glue::late("signal", "default_int_handler"))) {
        bound("sig_handlers").attr("restore_sigint_handler")();
    }
    py::object name = self.attr("name");
    logger.info(glue::percent("Starting task execution: %s", name));
    logger.info(glue::percent("    test harness = %s", self.attr("harness").attr("__name__")));
    logger.info(glue::percent("    testscript   = %s", self.attr("testscript")));
    prepare_debugger_stdin(self);

    py::object plugins = self.attr("runtime").attr("plugins");
    plugins.attr("run")(self, "stage"_a = stage("pre_task"));
    if (py::bool_(plugins.attr("has_errors")("stage"_a = stage("pre_task")))) {
        py::object result = plus(self.attr("result"), bound("Blocked"));
        self.attr("result") = result;
        // No harness reports this task: its entry in the report gets the result here.
        py::object stop_task = report_op(self, "stop_task");
        if (!stop_task.is_none()) {
            stop_task("id"_a = name, "result"_a = result);
        }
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
    py::frozenset names = declared_names(run);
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

// ---------------------------------------------------------------- the task process

// What the task's run guard acts on: the task's run as found before it was
// guarded. Set in the task process only; the guard is made once, in the job
// process, so that no task process makes a Python callable of its own (the
// first one made in a forked process touches many pages).
py::object& own_run() {
    static auto* run = new py::object();  // outlives the interpreter on purpose
    return *run;
}

// An interrupt (Ctrl-C reaches the whole process group) ends the task
// quietly: the job process reports how the run ended, once. Once run() is
// over, further interrupts are ignored: the process only ends.
py::object run_guard() {
    static auto* guard = new py::object(glue::function("run()", []() {
        try {
            unblock({SIGINT});  // a Ctrl-C that came while the task process started is taken here
            own_run()();
        } catch (py::error_already_set& e) {
            ignore_interrupts();
            if (!e.matches(PyExc_KeyboardInterrupt)) {
                throw;
            }
            PyErr_SetObject(PyExc_SystemExit, py::int_(128 + SIGINT).ptr());
            throw py::error_already_set();
        }
        ignore_interrupts();
    }));
    return *guard;
}

// A task started from a worker thread of a thread pool runs on in that
// thread: the pool's exit hook, inherited from the job process, would join it
// when the task process ends.
void leave_thread_pools() {
    py::object pools = py::module_::import("sys").attr("modules").attr("get")("concurrent.futures.thread");
    if (!pools.is_none()) {
        pools.attr("_threads_queues").attr("pop")(glue::late("threading", "current_thread")(), py::none());
    }
}

// A group signal that reached the task process before it left the job's
// process group is the job process's to take, as it took it at the fork (the
// run's handler, a job file's own, nohup's SIG_IGN): it is dropped. One that
// the job process sent to this process itself (the run's terminate) stays.
// Called with the request signals blocked, once the process left the job's group.
void drop_group_signals(const py::object& self) {
    py::handle run_signals = glue::run_signals();
    py::tuple handled = run_signals.attr("handled_at_fork");
    if (handled.empty()) {
        return;
    }
    run_signals.attr("handled_at_fork") = py::tuple();  // not the record of this process's own forks
    sigset_t pending;
    ::sigpending(&pending);
    auto job = static_cast<pid_t>(py::int_(self.attr("_parent_pid")));
    for (auto item : handled) {
        int signum = item.cast<int>();
        if (sigismember(&pending, signum) != 1) {
            continue;
        }
        sigset_t one = signal_set({signum});
        siginfo_t info{};
        timespec none{0, 0};
        int taken = -1;
        do {
            taken = ::sigtimedwait(&one, &info, &none);
        } while (taken < 0 && errno == EINTR);
        if (taken == signum && info.si_code == SI_USER && info.si_pid == job) {
            ::kill(::getpid(), signum);  // pending again, for the task's own handling
        }
    }
}

// ---------------------------------------------------------------- the fork

// The task's fork (the module's `fork`), as os.fork() makes it but for its
// warning (3.12+) that a process with threads forks: the run does so by
// design, as a task process owns no lock it did not take. The interpreter's
// at-fork hooks run as for os.fork(); a job file's own os.fork() still warns.
pid_t fork_like_os() {
    if (PySys_Audit("os.fork", nullptr) < 0) {
        throw py::error_already_set();
    }
    PyOS_BeforeFork();
    pid_t pid = ::fork();
    int error = errno;
    if (pid == 0) {
        PyOS_AfterFork_Child();
    } else {
        PyOS_AfterFork_Parent();
    }
    if (pid < 0) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return pid;
}

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) {
        ::close(fd);
    }
}

// In the task process: never returns. Where the host keeps a screen of its
// own, its fork handler made the standard streams anew at the fork, before
// anything writes; the process runs as the fork start method runs it.
[[noreturn]] void run_forked(const py::object& process_obj, int parent_r, int parent_w, int child_r) {
    int code = 1;
    try {
        py::module_ atexit = py::module_::import("atexit");
        atexit.attr("_clear")();
        atexit.attr("register")(glue::late("multiprocessing.util", "_exit_function"));
        close_all({parent_r, parent_w});
        code = process_obj.attr("_bootstrap")("parent_sentinel"_a = child_r).cast<int>();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("starting a task process");
    }
    ::_exit(code);
}

void task_popen_launch(py::object self, py::object process_obj) {
    // Not inherited by what a task process or the job process runs (os.system, an
    // exec): a program left running would hold the sentinel's other end open.
    int to_parent[2];
    int to_child[2];
    if (::pipe2(to_parent, O_CLOEXEC) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    if (::pipe2(to_child, O_CLOEXEC) != 0) {
        int error = errno;
        close_all({to_parent[0], to_parent[1]});
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    int parent_r = to_parent[0], child_w = to_parent[1], child_r = to_child[0], parent_w = to_child[1];
    pid_t pid = 0;
    try {
        pid = bound("fork")().cast<pid_t>();
    } catch (py::error_already_set&) {
        close_all({parent_r, child_w, child_r, parent_w});
        throw;
    }
    self.attr("pid") = pid;
    if (pid == 0) {
        run_forked(process_obj, parent_r, parent_w, child_r);
    }
    close_all({child_w, child_r});
    py::object util = py::module_::import("multiprocessing.util");
    self.attr("finalizer") = util.attr("Finalize")(self, util.attr("close_fds"), py::make_tuple(parent_r, parent_w));
    self.attr("sentinel") = parent_r;
}

void init_popen(py::module_& m) {
    glue::ClassBuilder b(m, "TaskPopen", py::make_tuple(glue::import_name("multiprocessing.popen_fork", "Popen")));
    b.def("_launch(self, process_obj)", task_popen_launch);
    b.finish();
}

py::object task_bootstrap(const glue::ClassRef& cls, py::object self, py::object parent_sentinel) {
    // A task with the debugger keeps the job's process group, which the
    // terminal's foreground group is.
    become_tree_root(self, !debugger_asked(self));
    drop_group_signals(self);
    own_run() = self.attr("run");
    self.attr("run") = run_guard();
    leave_thread_pools();
    unblock({SIGTERM, SIGHUP});  // the task's own handling is in place; SIGINT waits for the run guard
    py::object code = cls.super(self).attr("_bootstrap")("parent_sentinel"_a = parent_sentinel);
    end_own_tree(self);
    return code;
}

// A time limit is None or a finite number of seconds, at least 0: anything
// else is refused before a task starts or is waited for, not inside the
// process library once the task runs.
void check_time_limit(const py::object& max_runtime) {
    PyObject* value = max_runtime.ptr();
    if (max_runtime.is_none()) {
        return;
    }
    bool number = PyLong_Check(value) || PyFloat_Check(value) ||
                  py::isinstance(max_runtime, glue::late("numbers", "Real"));
    if (number) {
        double seconds = PyFloat_AsDouble(value);
        if (seconds == -1.0 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (seconds >= 0 && std::isfinite(seconds)) {
            return;
        }
    }
    glue::raise(number ? PyExc_ValueError : PyExc_TypeError,
                "max_runtime must be None or a non-negative number of seconds, not " +
                    glue::str(py::repr(max_runtime)));
}

// Seconds of a wait without a pidfd between two looks at the task process.
constexpr double kExitPoll = 0.02;

int descriptor_or_none(const py::object& fd) { return fd.is_none() ? -1 : fd.cast<int>(); }

// Waits up to `timeout` seconds (None: no limit) for the task process to
// end; true once it has. It waits for the process itself (its pidfd), not for
// multiprocessing's sentinel pipe, whose write end every child the task forks
// without running a program inherits: a task that crashed while such a child
// lives is collected at once. No lock is held, so other threads start and
// collect tasks meanwhile. A signal request wakes the wait of a thread other
// than the main one and is raised there (in the main thread, its handler
// does that). A request signal that came to another thread while the main
// thread sleeps where no such signal wakes it (a job file's join() of its
// threads) is sent to the main thread again until it has taken it.
bool wait_for_exit(const py::object& self, const py::object& popen, const py::object& timeout) {
    using clock = std::chrono::steady_clock;
    task_trees::ExitHandle handle(self);  // held: its number stays this task's while polled
    int pidfd = handle.fd();
    auto pid = static_cast<pid_t>(popen.attr("pid").cast<long>());
    py::object request = requests();
    int wake = descriptor_or_none(request.attr("wake_fd_of_this_thread")());
    int arrivals = descriptor_or_none(request.attr("arrivals_of_this_process")());
    double limit = timeout.is_none() ? HUGE_VAL : std::max(0.0, timeout.cast<double>());
    bool main_thread = glue::late("threading", "current_thread")().is(glue::late("threading", "main_thread")());
    bool calling = false;  // a request signal waits for the main thread: arrivals not watched meanwhile
    // The arrivals were readable (or still wait for the main thread): their
    // handlers run here in the main thread, and a request is sent to it again from another.
    auto look_at_arrivals = [&] {
        if (main_thread && PyErr_CheckSignals() != 0) {
            throw py::error_already_set();  // the request, taken here
        }
        calling = py::bool_(request.attr("call_the_main_thread")());
    };
    const auto start = clock::now();
    for (;;) {
        if (pidfd < 0 && task_trees::has_exited(pid)) {
            return true;
        }
        if (calling) {
            look_at_arrivals();
        }
        double left = limit - std::chrono::duration<double>(clock::now() - start).count();
        if (pidfd < 0) {
            left = std::min(left, kExitPoll);
        }
        if (calling) {
            left = std::min(left, py::float_(glue::run_signals().attr("RESEND_EVERY")).cast<double>());
        }
        // A negative descriptor is skipped.
        struct pollfd fds[3] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}, {calling ? -1 : arrivals, POLLIN, 0}};
        int ready = 0;
        int error = 0;
        {
            py::gil_scoped_release unlocked;
            ready = ::poll(fds, 3, static_cast<int>(std::ceil(std::clamp(left, 0.0, 60.0) * 1000)));
            error = errno;
        }
        if (ready > 0 && fds[2].revents != 0) {
            if ((fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                arrivals = -1;  // closed (the run's handling was taken down): nothing more comes
            }
            look_at_arrivals();
            if (fds[0].revents == 0 && fds[1].revents == 0) {
                continue;
            }
        }
        if (ready < 0) {
            if (error != EINTR) {
                errno = error;
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::error_already_set();
            }
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();  // the main thread's request
            }
        } else if (fds[0].revents != 0) {
            return true;
        } else if (fds[1].revents != 0) {
            request.attr("check")();
            wake = -1;  // readable without a request to raise: waited on no more
        }
        if (std::chrono::duration<double>(clock::now() - start).count() >= limit) {
            return pidfd < 0 && task_trees::has_exited(pid);
        }
    }
}

// A task whose wait an exception broke off (a request, a job file's own
// signal handler) was waited for: it is ended with the run, never called dangling.
void mark_waited_for(const py::object& task) { task.attr("_waited_for") = true; }

void task_wait(py::object self, py::object max_runtime) {
    check_time_limit(max_runtime);
    try {
        self.attr("join")(max_runtime);
    } catch (py::error_already_set&) {
        mark_waited_for(self);
        throw;
    }
    py::object popen = glue::attr_or(self, "_popen", py::none());
    if (!popen.is_none() && !popen.attr("returncode").is_none()) {
        return;  // collected, and settled, by the join
    }
    if (py::bool_(self.attr("is_alive")())) {
        record_termination(self, py::str("time limit"), max_runtime, py::none());
        self.attr("terminate")();
        glue::raise(PyExc_TimeoutError, "Task '" + glue::str(self.attr("taskid")) +
                                            "' has exceeded its max runtime of '" + glue::str(max_runtime) +
                                            "' seconds. It has been terminated forcefully.");
    }
}

void task_terminate(py::object self) {
    Exclusive exclusive;
    end_trees(py::make_tuple(self), py::str("terminate"), py::none(), py::none(), false);
    exclusive.leave();
}

// ---------------------------------------------------------------- outcome

std::string termination_text(py::handle termination) {
    std::string reason = glue::str(termination.attr("reason"));
    py::object limit = glue::attr_or(termination, "max_runtime", py::none());
    py::object signum = glue::attr_or(termination, "signal", py::none());
    if (reason == "time limit" && !limit.is_none()) {
        return "exceeded max runtime of " + glue::str(limit) + " s";
    }
    if (reason == "clean-up") {
        return "terminated by the run at the end of the job file";
    }
    if (reason == "signal" && !signum.is_none()) {
        return "terminated by the run on signal " + glue::str(signum);
    }
    if (reason == "terminate") {
        return "terminated by the job file";
    }
    return "terminated by the run (" + reason + ")";
}

std::string exit_text(py::handle code) {
    int status = code.cast<int>();
    if (status < 0) {
        return "killed by signal " + std::to_string(-status);
    }
    return "exit status " + std::to_string(status) + (status == 0 ? " without a result" : "");
}

// Sends the job process's word on an ended task through `op`, an operation
// of the report client (nothing where the host offers none).
void tell_report(const py::object& self, const py::object& op, const py::dict& fields) {
    if (op.is_none()) {
        return;
    }
    try {
        op(**fields);
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        // The task's own result still stands; only the report lacks it.
        logger.warning("Task " + glue::str(self.attr("taskid")) + ": outcome not reported: " + glue::str(e.value()));
    }
}

// `termination`: the run's decision to end the task (None for a task that
// died on its own): what its script reported from then on does not stand either.
void report_outcome(py::object self, const py::object& result, const std::string& reason,
                    const py::object& termination) {
    py::dict fields("id"_a = self.attr("taskid"), "pid"_a = self.attr("pid"), "result"_a = result,
                    "reason"_a = reason);
    if (!termination.is_none()) {
        fields["since"] = termination.attr("time");
        fields["since_clock"] = termination.attr("clock");
    }
    tell_report(self, report_op(self, "end_task"), fields);
}

// A task that stored its result may still lack its end in the report: the
// report server was lost while it ran, and what it sent from then on was
// dropped. The job process, which knows the result, completes the entry.
void complete_report(py::object self, const py::object& result) {
    py::object lost = report_op(self, "server_lost");
    if (!lost.is_none() && !lost().is_none()) {
        tell_report(self, report_op(self, "complete_task"),
                    py::dict("id"_a = self.attr("taskid"), "pid"_a = self.attr("pid"), "result"_a = result,
                             "testscript"_a = self.attr("testscript")));
    }
}

// A signal request sent to the job's process group also reaches a task
// process that has not left that group yet (it does so first thing): one that
// died of the request's signal before the run ended it was ended by the run.
void record_request_ending(const py::object& self, const py::object& code) {
    py::object request = requests();
    if (!glue::attr_or(self, "termination", py::none()).is_none() || !py::bool_(request.attr("made"))) {
        return;
    }
    int signum = request.attr("signum").cast<int>();
    int status = code.cast<int>();
    if (status == -signum || (signum == SIGINT && status == 128 + SIGINT)) {
        record_termination(self, py::str("signal"), py::none(), py::int_(signum));
    }
}

// Once the job process has collected a task's exit: decide the outcome of a
// task that ended without storing its result, or that the run ended before it
// stored one (it did not finish; its `unfinished` then holds the reason, else
// None), and let go of the
// process's pipes, so a run of many tasks holds no descriptor per finished
// task. The exit status and pid stay readable.
void settle(py::object self) {
    py::dict state = self.attr("__dict__");
    if (state.contains("_settled") || process_id(self).is_none()) {
        return;
    }
    py::object code = self.attr("exitcode");
    bool left = left_behind(self);  // settled without its exit, which may never come
    if (code.is_none() && !left) {
        return;
    }
    state["_settled"] = true;
    state["unfinished"] = py::none();
    py::object popen = glue::attr_or(self, "_popen", py::none());
    if (!popen.is_none()) {
        popen.attr("close")();
        state.attr("pop")("_sentinel", py::none());  // a closed descriptor's number must not be waited on
    }
    task_trees::unwatch_exit(self);

    close_outcome(self);
    task_trees::end_remains_of(self);
    py::object stored = read_shared(self, "result", py::none());
    if (!code.is_none()) {
        record_request_ending(self, code);
    }
    py::object termination = glue::attr_or(self, "termination", py::none());
    bool aborted = !termination.is_none();
    // A result stored before the run ended the task stands; one stored after
    // it (a script whose tool was killed under it goes on and passes) does not.
    // A task whose process could not be ended never finished, whatever it stored.
    py::object finished_with = left ? py::none() : aborted ? py::object(termination.attr("result")) : stored;
    if (!finished_with.is_none()) {
        complete_report(self, finished_with);
        return;
    }
    std::string reason = aborted ? termination_text(termination) : exit_text(code);
    if (left) {
        reason += "; its process could not be ended";
    }
    py::object result = bound(aborted ? "Aborted" : "Errored").attr("clone")("reason"_a = reason);
    self.attr("result") = result;
    state["unfinished"] = reason;
    if (!aborted) {
        self.attr("error") = py::str("Task " + glue::str(self.attr("taskid")) + " did not finish: " + reason);
    }
    std::string overruled = stored.is_none() ? ""
                            : left          ? "; its result " + glue::str(stored) + " does not count"
                                            : "; its result " + glue::str(stored) + ", stored after that, does not count";
    logger.warning("Task " + glue::str(self.attr("taskid")) + " did not finish: " + reason + " (" +
                   glue::str(result) + ")" + overruled);
    report_outcome(self, result, reason, termination);
}

// A task is not started once a helper process of the run has died: its
// results could not be kept.
void check_helpers(py::object self) {
    py::object lost = glue::attr_or(self.attr("runtime"), "lost_helper", py::none());
    if (lost.is_none()) {
        return;
    }
    py::object what = lost();
    if (!what.is_none()) {
        std::string refusal = "Task " + glue::str(self.attr("taskid")) + " not started: " + glue::str(what);
        // Recorded, so the run's counts and mail say it failed to run.
        outcome_set(self, "error", py::str(refusal));
        glue::raise(PyExc_RuntimeError, refusal);
    }
}

// Once the job file has ended the run ends its tasks and reads their results:
// a task started after that (by a thread the job file left running) would run
// unseen, so it is refused and counted as not started. Checked under the
// tasks lock, which the end of the job file takes to close the manager.
void check_open(py::object self) {
    if (!py::bool_(self.attr("manager").attr("_closed"))) {
        return;
    }
    std::string refusal = "Task " + glue::str(self.attr("taskid")) + " not started: the job file has ended";
    outcome_set(self, "error", py::str(refusal));
    glue::raise(PyExc_RuntimeError, refusal);
}

// A harness that offers it compiles the task's script in the job process,
// while the task runs, for the later tasks of the same script.
void compile_ahead(const py::object& self) {
    py::object ahead = glue::attr_or(self.attr("harness"), "compile_ahead", py::none());
    if (!ahead.is_none()) {
        ahead(self.attr("testscript"));
    }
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
            [](py::object self, py::object value) { outcome_set(self, "result", value); })
        .def_property(
            "error", [](py::object self) { return read_shared(self, "error", py::none()); },
            [](py::object self, py::object value) { outcome_set(self, "error", value); })
        .def("run(self)", task_run)
        .def("error_handler(self, e)", task_error_handler)
        .def("_run(self, **kwargs)", task_run_harness)
        .def("start(self)",
             [cls](py::object self) {
                 Exclusive exclusive;
                 requests().attr("check")();  // nothing starts after a request
                 check_helpers(self);
                 check_open(self);
                 open_outcome(self);
                 task_trees::prepare_tree(self);
                 SignalsBlocked blocked;
                 try {
                     cls.super(self).attr("start")();
                 } catch (...) {
                     task_trees::forget_tree(self);
                     throw;
                 }
                 task_trees::watch_exit(self);
                 blocked.leave();
                 exclusive.leave();
                 compile_ahead(self);
             })
        .def("join(self, timeout=None)",
             [cls](py::object self, py::object timeout) {
                 py::object popen = glue::attr_or(self, "_popen", py::none());
                 bool left = left_behind(self);  // the run gave up on its process: not waited for
                 if (!left && !popen.is_none() && popen.attr("returncode").is_none() &&
                     !wait_for_exit(self, popen, timeout)) {
                     return;  // still running
                 }
                 Exclusive exclusive;
                 if (!left) {
                     cls.super(self).attr("join")();
                 }
                 settle(self);
                 exclusive.leave();
             })
        .def("is_alive(self)",
             [cls](py::object self) {
                 Exclusive exclusive;
                 bool alive = !left_behind(self) && py::bool_(cls.super(self).attr("is_alive")());
                 if (!alive) {
                     settle(self);
                 }
                 exclusive.leave();
                 return alive;
             })
        .def("wait(self, max_runtime=None)", task_wait)
        .def("terminate(self)", task_terminate)
        .def_static("_Popen(process_obj)", [](py::object process_obj) { return bound("TaskPopen")(process_obj); })
        .def("_bootstrap(self, parent_sentinel=None)", [cls](py::object self, py::object parent_sentinel) {
            return task_bootstrap(cls, self, parent_sentinel);
        })
        // True on a task once the run gave up on ending its process; the class's
        // default keeps one entry out of every task's dict.
        .attr("left_behind", py::bool_(false));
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
    requests().attr("check")();  // not even registered after a request
    check_time_limit(max_runtime);
    py::object task = bound("Task")(*args, **kwargs);
    try {
        task.attr("start")();
        task.attr("wait")(max_runtime);
    } catch (py::error_already_set&) {
        mark_waited_for(task);  // the job file never had this task to wait for
        throw;
    }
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
              self.attr("_closed") = false;  // the job file has ended: no task starts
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
                 py::list started;
                 for (auto task : registry(self)) {
                     if (!process_id(task).is_none()) {
                         started.append(task);
                     }
                 }
                 // All trees end together, with one shared grace; then the joins.
                 Exclusive exclusive;
                 end_trees(started, py::str("clean-up"), py::none(), py::none(), false);
                 for (auto task : started) {
                     task.attr("join")();
                 }
                 exclusive.leave();
             })
        .def("end_process_trees(self, reason, signum=None, at_once=False)",
             [](py::object self, py::object reason, py::object signum, py::object at_once) {
                 Exclusive exclusive;
                 end_trees(registry(self), reason, py::none(), signum, py::bool_(at_once));
                 exclusive.leave();
             })
        .def("register(self, task)", [](py::object self, py::object task) { registry(self).append(task); })
        // The job file's start and end: what carries the run's cookie ends with it.
        .def("_mark_run(self)", [](py::object) { task_trees::mark_run(); })
        .def("_sweep_remains(self)", [](py::object) { task_trees::sweep_remains(); })
        // The end of the job file: no task starts from here on. The lock is
        // taken once no start is under way (in another thread).
        .def("_close(self)",
             [](py::object self) {
                 Exclusive exclusive;
                 self.attr("_closed") = true;
                 exclusive.leave();
             })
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
    py::object component = glue::import_name("halvo.brevin.base", "Component");
    m.attr("Component") = component;
    m.attr("PluginStage") = glue::import_name("halvo.brevin.plugins.stages", "PluginStage");
    for (const char* name : {"Errored", "Aborted", "Blocked", "Passed"}) {
        m.attr(name) = glue::import_name("halvo.results", name);
    }
    m.attr("TestableId") = glue::import_name("halvo.results.context", "TestableId");
    m.attr("sig_handlers") = py::module_::import("halvo.utils.sig_handlers");
    m.attr("utils") = py::module_::import("halvo.brevin.utils");
    m.attr("psutil") = py::module_::import("psutil");
    m.attr("_task_lock") = py::module_::import("threading").attr("RLock")();
    m.attr("fork") = glue::function("fork()", [] { return fork_like_os(); });
    // A child has one thread: a lock that another thread held at the fork is
    // never released there.
    py::module_::import("os").attr("register_at_fork")(
        "after_in_child"_a = glue::function("after_fork_in_child()", [m]() {
            m.attr("_task_lock") = glue::late("threading", "RLock")();
        }));
    // Seconds the task processes get, all together, between their terminate
    // signal and the kill. A test on a loaded machine, where a task process
    // may not run for a while, can allow more.
    m.attr("TASK_PROCESS_GRACE") = task_trees::kGrace;
    // Seconds killed task processes get to end before the run leaves them
    // behind (stuck in the kernel, where no kill lands).
    m.attr("TASK_KILL_WAIT") = task_trees::kKillWait;
    m.attr("PROCESS_COOKIE") = task_trees::kCookieVariable;

    // For the run's helper processes (run in the helper, e.g. as preexec_fn):
    // the helper gets `signum` when the job process ends, also by a kill, and
    // ends at once when the job process is already gone.
    m.attr("die_with_parent") = glue::function(
        "die_with_parent(parent_pid, signum=9)", [](py::object parent_pid, py::object signum) {
            int number = signum.cast<int>();
            if (!signal_on_parent_death(number, parent_pid.cast<long>())) {
                ::kill(::getpid(), number);
                ::_exit(128 + number);
            }
        });

    task_trees::add_test_functions(m);
    init_manager(m, component);
    init_popen(m);
    init_task(m, context.attr("Process"));
    // Made here, in the job process, so that task processes inherit them.
    end_task_tree_handler();
    run_guard();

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
