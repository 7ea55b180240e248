// Process trees of tasks, on both sides of the fork.
//
// A task process is a child subreaper: what its test script starts, double-
// forked or in a session of its own, is re-parented inside the task's tree
// while the task process runs. One routine ends trees, of one task or of many:
// a terminate signal to every descendant, one shared grace, a kill for what is
// left, then scans and kills until a scan finds nothing running; the task
// processes are held still (stopped) while their trees are swept, so they
// cannot start more. Then the task processes get their terminate signal, one
// more shared grace, and the kill.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "task_trees.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace task_trees {

namespace {

const glue::Logger logger("halvo.brevin.tasks");
constexpr int kDebug = 10;
// Seconds the descendants get, all together, between terminate and kill.
constexpr double kGrace = 1.0;

}  // namespace

// A sweep gives up after this many scans or seconds (an unkillable process).
constexpr int kSweepRounds = 100;
constexpr double kSweepSeconds = 10.0;

// The signal a task process gets when the job process dies: its handler ends
// the tree at once. A real-time signal, which nothing else sends.
int parent_death_signal() { return SIGRTMIN + 1; }

// A task that the task-uid filter rejected has no process part at all.
py::object process_id(py::handle self) { return glue::attr_or(self, "pid", py::none()); }

// The fork process class's own operations, past any override on Task.
py::object process_base(const char* name) { return bound("fork_context").attr("Process").attr(name); }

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

void log_signal(const char* what, const std::string& taskid, py::handle proc) {
    if (logger.enabled(kDebug)) {
        logger.debug(std::string(what) + " task " + taskid + " child process: " + process_name(proc));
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
// the survivors. A descendant that obeyed stays a zombie until its parent
// reaps it; psutil counts zombies as alive, so they are taken as ended here
// and only real survivors are killed.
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

// One task's tree: the task process (psutil) and the id its log lines name.
struct Tree {
    py::object task;
    py::object root;
    std::string taskid;
    pid_t pid;
};

py::list descendants(const Tree& tree, py::object psutil) {
    try {
        return tree.root.attr("children")("recursive"_a = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(psutil.attr("NoSuchProcess"))) {
            throw;
        }
        return py::list();
    }
}

// Stops the given processes for as long as it lives. Plain system calls, so
// the processes go on again also while an exception unwinds.
class HeldStill {
public:
    explicit HeldStill(const std::vector<Tree>& trees) {
        for (const Tree& tree : trees) {
            pids_.push_back(tree.pid);
            ::kill(tree.pid, SIGSTOP);
        }
    }
    ~HeldStill() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGCONT);
        }
    }
    HeldStill(const HeldStill&) = delete;
    HeldStill& operator=(const HeldStill&) = delete;

private:
    std::vector<pid_t> pids_;
};

// Kills every running descendant, waits for the kills to land, and scans
// again until a scan finds none: what a descendant started between a scan and
// its kill is found by the next one.
void sweep(const std::vector<Tree>& trees, py::object psutil) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(kSweepSeconds);
    for (int round = 0; round < kSweepRounds && clock::now() < deadline; ++round) {
        py::list running;
        for (const Tree& tree : trees) {
            for (auto proc : descendants(tree, psutil)) {
                if (ended(proc, psutil)) {
                    continue;
                }
                log_signal("killing", tree.taskid, proc);
                signal_quietly(proc, "kill");
                running.append(proc);
            }
        }
        if (py::len(running) == 0) {
            return;
        }
        survivors(running, kGrace, psutil);
    }
    logger.warning("Some processes of the task trees could not be ended");
}

// Terminate signal to every descendant, one shared grace, the kill for what
// is left, then the sweep. The roots are held still for the sweep unless the
// tree is the calling process's own.
void end_descendants(const std::vector<Tree>& trees, py::object psutil, bool hold_roots) {
    py::list signalled;
    std::map<long, std::string> owner;  // pid -> task id, for the kill's log line
    for (const Tree& tree : trees) {
        for (auto proc : descendants(tree, psutil)) {
            log_signal("terminating", tree.taskid, proc);
            signal_quietly(proc, "terminate");
            signalled.append(proc);
            owner[proc.attr("pid").cast<long>()] = tree.taskid;
        }
    }
    if (py::len(signalled) > 0) {
        for (auto proc : survivors(signalled, kGrace, psutil)) {
            log_signal("killing", owner[proc.attr("pid").cast<long>()], proc);
            signal_quietly(proc, "kill");
        }
    }
    std::optional<HeldStill> held;
    if (hold_roots) {
        held.emplace(trees);
    }
    sweep(trees, psutil);
}

// Reaps the children that have ended; true when some still run.
bool children_running() {
    int status = 0;
    for (;;) {
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return pid == 0;
        }
    }
}

void kill_own_tree_now();

// Installs a signal handler through the interpreter's own signal table (the
// C-level `_signal.signal`, which `signal.signal` wraps): the wrapper's
// conversions to and from its enumerations raise and catch exceptions for a
// callable handler, a cost every task process would pay.
void install_handler(int signum, const py::object& handler) { glue::late("_signal", "signal")(signum, handler); }

// A task process that is ending only ends: a further Ctrl-C to the process
// group must not break off its clean-up halfway.
void ignore_interrupts() { install_handler(SIGINT, glue::late("_signal", "SIG_IGN")); }

// In a task process on its way out: ends what is left of its own tree. As a
// subreaper it has every living descendant below one of its children, so a
// process without children has nothing to end (the common case costs one
// call). Nothing stops this: a further interrupt is ignored, and whatever
// fails, the tree is killed at once.
void end_own_tree(py::object task) {
    if (!children_running()) {
        return;
    }
    try {
        ignore_interrupts();
        py::object psutil = bound("psutil");
        std::vector<Tree> own{{task, psutil.attr("Process")(), glue::str(task.attr("name")), ::getpid()}};
        end_descendants(own, psutil, false);
    } catch (py::error_already_set&) {
        kill_own_tree_now();
    }
    children_running();
}

// ---------------------------------------------------------------- the job's side

void record_termination(py::object task, py::object reason, py::object max_runtime, py::object signum) {
    if (!glue::attr_or(task, "termination", py::none()).is_none()) {
        return;  // the first reason stands
    }
    task.attr("termination") = glue::late("types", "SimpleNamespace")("reason"_a = reason,
                                                                      "max_runtime"_a = max_runtime,
                                                                      "signal"_a = signum);
}

// The task's own is_alive: a collected exit settles the task's outcome at once,
// so a job file that catches wait()'s TimeoutError reads it.
bool running(const Tree& tree) { return py::bool_(tree.task.attr("is_alive")()); }

// Waits up to `seconds` for the task processes to end (their exits are
// collected) and gives back those that still run.
std::vector<Tree> still_running(const std::vector<Tree>& trees, double seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(seconds);
    std::vector<Tree> left = trees;
    for (;;) {
        std::vector<Tree> next;
        for (const Tree& tree : left) {
            if (running(tree)) {
                next.push_back(tree);
            }
        }
        left = std::move(next);
        if (left.empty() || clock::now() >= deadline) {
            return left;
        }
        py::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Ends the process trees of the given tasks together; at once skips the
// terminate signals and graces. Afterwards no process of those trees runs
// and the task processes' exits are collected (bounded: an unkillable
// process is given up on).
void end_trees(py::iterable tasks, py::object reason, py::object max_runtime, py::object signum, bool at_once) {
    py::object psutil = bound("psutil");
    std::vector<Tree> trees;
    for (auto item : tasks) {
        py::object task = py::reinterpret_borrow<py::object>(item);
        py::object pid = process_id(task);
        if (pid.is_none()) {
            continue;
        }
        // A signal reaches the tasks too: one that ended of it before its exit
        // was collected was still ended by the run.
        py::object popen = glue::attr_or(task, "_popen", py::none());
        bool uncollected = !popen.is_none() && popen.attr("returncode").is_none();
        Tree tree{task, py::none(), glue::str(task.attr("taskid")), static_cast<pid_t>(py::int_(pid))};
        // Once the exit is collected the pid may be another process's: only a
        // task process that has not been collected is looked up.
        bool alive = running(tree);
        if (alive || (uncollected && !signum.is_none())) {
            record_termination(task, reason, max_runtime, signum);
        }
        if (!alive) {
            continue;
        }
        try {
            tree.root = psutil.attr("Process")(pid);
        } catch (py::error_already_set& e) {
            if (!e.matches(psutil.attr("NoSuchProcess"))) {
                throw;
            }
            continue;
        }
        trees.push_back(tree);
    }
    if (trees.empty()) {
        return;
    }
    std::vector<Tree> left = trees;
    if (!at_once) {
        end_descendants(trees, psutil, true);
        for (const Tree& tree : trees) {
            process_base("terminate")(tree.task);
        }
        left = still_running(trees, kGrace);
        for (const Tree& tree : left) {
            logger.warning(glue::percent("Task %s ignored its terminate signal; killing it", py::str(tree.taskid)));
        }
    }
    if (!left.empty()) {
        {
            HeldStill held(left);
            sweep(left, psutil);
            for (const Tree& tree : left) {
                process_base("kill")(tree.task);
            }
        }
        left = still_running(left, kSweepSeconds);
    }
    for (const Tree& tree : left) {
        logger.warning(glue::percent("Task %s could not be ended", py::str(tree.taskid)));
    }
}

// ---------------------------------------------------------------- the task's side

// Runs inside a signal handler when the job process has died: system calls
// only, no allocation, no lock. Kills the whole tree at once, scanning /proc
// for the descendants, and ends the task process.
namespace orphaned {

constexpr int kMaxProcs = 8192;
pid_t pids[kMaxProcs];
pid_t parents[kMaxProcs];
char states[kMaxProcs];
bool mine[kMaxProcs];

struct DirEntry {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

long number(const char* text) {
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
    }
    return value;
}

// State and parent of /proc/<name>/stat, read after the last ')' of the name.
bool read_stat(const char* name, pid_t& parent, char& state) {
    char path[64] = "/proc/";
    std::size_t at = 6;
    for (const char* c = name; *c && at < 40; ++c) {
        path[at++] = *c;
    }
    for (const char* c = "/stat"; *c; ++c) {
        path[at++] = *c;
    }
    path[at] = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) {
        return false;
    }
    text[length] = '\0';
    const char* close = nullptr;
    for (ssize_t i = 0; i < length; ++i) {
        if (text[i] == ')') {
            close = text + i;
        }
    }
    if (close == nullptr || close + 4 >= text + length) {
        return false;
    }
    state = close[2];
    parent = static_cast<pid_t>(number(close + 4));
    return true;
}

int scan() {
    int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    alignas(8) char buffer[16384];
    int count = 0;
    for (;;) {
        long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (long offset = 0; offset < got;) {
            auto* entry = reinterpret_cast<DirEntry*>(buffer + offset);
            offset += entry->reclen;
            if (entry->name[0] < '0' || entry->name[0] > '9' || count >= kMaxProcs) {
                continue;
            }
            if (read_stat(entry->name, parents[count], states[count])) {
                pids[count++] = static_cast<pid_t>(number(entry->name));
            }
        }
    }
    ::close(fd);
    return count;
}

void kill_tree(pid_t root) {
    for (int round = 0; round < 200; ++round) {
        int count = scan();
        for (int i = 0; i < count; ++i) {
            mine[i] = parents[i] == root;
        }
        for (bool grew = true; grew;) {
            grew = false;
            for (int i = 0; i < count; ++i) {
                for (int j = 0; j < count && !mine[i]; ++j) {
                    if (mine[j] && pids[j] == parents[i]) {
                        mine[i] = grew = true;
                    }
                }
            }
        }
        int killed = 0;
        for (int i = 0; i < count; ++i) {
            if (mine[i] && states[i] != 'Z' && states[i] != 'X') {
                ::kill(pids[i], SIGKILL);
                ++killed;
            }
        }
        int status = 0;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        if (killed == 0) {
            return;
        }
        struct timespec pause {0, 5000000};
        ::nanosleep(&pause, nullptr);
    }
}

void on_parent_death(int signo) {
    kill_tree(::getpid());
    ::_exit(128 + signo);
}

}  // namespace orphaned

void kill_own_tree_now() { orphaned::kill_tree(::getpid()); }

void flush_standard_streams() {
    py::module_ sys = py::module_::import("sys");
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = sys.attr(name);
        if (!stream.is_none()) {
            signal_quietly(stream, "flush");
        }
    }
}

// Asks for `signum` when the parent dies; false when the parent `parent_pid`
// is already gone (it may have died before the signal was asked for).
bool signal_on_parent_death(int signum, long parent_pid) {
    ::prctl(PR_SET_PDEATHSIG, signum, 0, 0, 0);
    return static_cast<long>(::getppid()) == parent_pid;
}

// What the task process's signal handlers act on: its task. Set in the
// task process only.
py::object& own_task() {
    static auto* task = new py::object();  // outlives the interpreter on purpose
    return *task;
}

// A terminate signal to a task process: it ends its tree, then dies of the signal.
void end_task_tree(py::object signum, py::object) {
    int number = py::int_(signum);
    end_own_tree(own_task());
    try {
        flush_standard_streams();
    } catch (py::error_already_set&) {
        // The task process dies of the signal whatever the flush met.
    }
    ::signal(number, SIG_DFL);
    ::kill(::getpid(), number);
    ::_exit(128 + number);
}

py::object end_task_tree_handler() {
    // Outlives the interpreter on purpose.
    static auto* handler = new py::object(glue::function("end_task_tree(signum, frame)", end_task_tree));
    return *handler;
}

// In the forked task process, before anything of the task runs: the process
// becomes the root of its tree, ends with the job process, and on a
// terminate signal ends its tree before it dies of the signal.
void become_tree_root(py::object self) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    struct sigaction action {};
    action.sa_handler = orphaned::on_parent_death;
    sigemptyset(&action.sa_mask);
    ::sigaction(parent_death_signal(), &action, nullptr);
    if (!signal_on_parent_death(parent_death_signal(), py::int_(self.attr("_parent_pid")))) {
        ::_exit(128 + SIGKILL);
    }
    own_task() = self;
    install_handler(SIGTERM, end_task_tree_handler());
}

}  // namespace task_trees
