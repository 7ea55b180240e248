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
//
// A task process that dies abruptly cannot end its tree: the job process is
// a subreaper too, and when it collects a task it ends what the tree left
// (its process group, the children the task process noted, orphans
// adopted from sessions of their own). Each task process leads a process
// group of its own, so that when the job process dies while the task process
// is stopped, the kernel wakes the orphaned group with SIGHUP and SIGCONT.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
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

// ---------------------------------------------------------------- /proc, with system calls only
//
// Also read inside signal handlers: no allocation, no lock, no Python. A
// process's children come from the children lists of its threads, so a walk
// is bounded by the tree, not by the processes of the host.
namespace proc {

struct DirEntry {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// A path put together in a fixed buffer; `fits` is false once a part did not.
class Path {
public:
    explicit Path(const char* root) { add(root); }
    Path& add(const char* part) {
        for (; *part != '\0'; ++part) {
            put(*part);
        }
        return *this;
    }
    Path& add(long number) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number > 0 && count < 24);
        while (count > 0) {
            put(digits[--count]);
        }
        return *this;
    }
    const char* text() const { return text_; }
    bool fits() const { return size_ < sizeof text_; }

private:
    void put(char c) {
        if (size_ + 1 < sizeof text_) {
            text_[size_] = c;
            text_[size_ + 1] = '\0';
        }
        ++size_;
    }
    char text_[256] = "";
    std::size_t size_ = 0;
};

bool is_number(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

long number_at(const char* text) {
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
    }
    return value;
}

// Calls each(name) for every numeric entry of the directory `path`.
template <typename Each>
void for_each_number_entry(const char* path, Each&& each) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    alignas(8) char buffer[4096];
    for (;;) {
        long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (long offset = 0; offset < got;) {
            auto* entry = reinterpret_cast<DirEntry*>(buffer + offset);
            offset += entry->reclen;
            if (is_number(entry->name)) {
                each(entry->name);
            }
        }
    }
    ::close(fd);
}

// Calls each(child) for every child of `pid`, as the children lists of its
// threads under `root` (normally "/proc") name them.
template <typename Each>
void for_each_child(const char* root, pid_t pid, Each&& each) {
    Path tasks(root);
    tasks.add("/").add(static_cast<long>(pid)).add("/task");
    if (!tasks.fits()) {
        return;
    }
    for_each_number_entry(tasks.text(), [&](const char* tid) {
        Path children(tasks.text());
        children.add("/").add(tid).add("/children");
        int fd = children.fits() ? ::open(children.text(), O_RDONLY | O_CLOEXEC) : -1;
        if (fd < 0) {
            return;
        }
        char chunk[512];
        long value = 0;
        bool in_number = false;
        for (;;) {
            ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            for (ssize_t i = 0; i < got; ++i) {
                if (chunk[i] >= '0' && chunk[i] <= '9') {
                    value = value * 10 + (chunk[i] - '0');
                    in_number = true;
                } else if (in_number) {
                    each(static_cast<pid_t>(value));
                    value = 0;
                    in_number = false;
                }
            }
        }
        if (in_number) {
            each(static_cast<pid_t>(value));
        }
        ::close(fd);
    });
}

// What a process's stat line tells of it.
struct Stat {
    char state = '?';
    pid_t group = 0;
    pid_t session = 0;
    unsigned long long start = 0;  // clock ticks after boot
};

// Reads <root>/<pid>/stat; the fields are counted after the last ')', which
// ends the command name (a name may hold blanks and parentheses).
bool read_stat(const char* root, pid_t pid, Stat& stat) {
    Path path(root);
    path.add("/").add(static_cast<long>(pid)).add("/stat");
    int fd = path.fits() ? ::open(path.text(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        return false;
    }
    char text[2048];
    ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) {
        return false;
    }
    text[length] = '\0';
    const char* at = nullptr;
    for (ssize_t i = 0; i < length; ++i) {
        if (text[i] == ')') {
            at = text + i + 1;
        }
    }
    if (at == nullptr) {
        return false;
    }
    // Field 3 is the state; 5 the process group, 6 the session, 22 the start.
    for (int field = 3; field <= 22; ++field) {
        while (*at == ' ') {
            ++at;
        }
        if (*at == '\0') {
            return false;
        }
        if (field == 3) {
            stat.state = *at;
        } else if (field == 5) {
            stat.group = static_cast<pid_t>(number_at(at));
        } else if (field == 6) {
            stat.session = static_cast<pid_t>(number_at(at));
        } else if (field == 22) {
            stat.start = static_cast<unsigned long long>(number_at(at));
        }
        while (*at != ' ' && *at != '\0') {
            ++at;
        }
    }
    return true;
}

// A child of `parent` in a session that is neither the parent's nor its own
// was not forked by the parent: what the parent forks starts in its session
// and can only leave it for a session it leads itself. So it was adopted
// (the parent is a subreaper), and no code of the parent waits for it.
bool surely_adopted(pid_t child, const Stat& stat, pid_t parent_session) {
    return stat.session != parent_session && stat.session != child;
}

}  // namespace proc

// The task process's children as it noted them while it ran (a child may
// leave the task's process group later), on a page that it shares with the
// job process: when the task process dies abruptly, the job process ends
// them too. Written by the task process only, read by the job process once
// the task process has ended.
struct Noted {
    std::uint32_t count;
    std::uint32_t unused;
    struct {
        std::int64_t pid;
        std::uint64_t start;
    } at[255];
};
static_assert(sizeof(Noted) <= 4096, "one page");
constexpr std::uint32_t kNotes = sizeof(Noted::at) / sizeof(Noted::at[0]);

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

// What one scan of a sweep found: each process with the task id its log line names.
using Found = std::vector<std::pair<py::object, std::string>>;

// Kills every running process that `scan` finds, waits for the kills to land,
// and scans again until a scan finds none running: what a process started
// between a scan and its kill is found by the next one. False when it gave up
// (an unkillable process).
bool kill_until_none(const std::function<Found()>& scan, py::object psutil) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(kSweepSeconds);
    for (int round = 0; round < kSweepRounds && clock::now() < deadline; ++round) {
        py::list killed;
        for (const auto& [proc, taskid] : scan()) {
            if (ended(proc, psutil)) {
                continue;
            }
            log_signal("killing", taskid, proc);
            signal_quietly(proc, "kill");
            killed.append(proc);
        }
        if (py::len(killed) == 0) {
            return true;
        }
        survivors(killed, kGrace, psutil);
    }
    return false;
}

// Kills every running descendant of the trees until none is left.
void sweep(const std::vector<Tree>& trees, py::object psutil) {
    auto scan = [&] {
        Found found;
        for (const Tree& tree : trees) {
            for (auto proc : descendants(tree, psutil)) {
                found.emplace_back(py::reinterpret_borrow<py::object>(proc), tree.taskid);
            }
        }
        return found;
    };
    if (!kill_until_none(scan, psutil)) {
        logger.warning("Some processes of the task trees could not be ended");
    }
}

// A terminate signal to each process, one shared grace, and the kill for
// those left; returns once the kills have landed, so that a later scan does
// not kill them again. `taskid_of` names a process's task for the log lines.
void terminate_then_kill(const py::list& procs, const std::function<std::string(py::handle)>& taskid_of,
                         py::object psutil) {
    if (py::len(procs) == 0) {
        return;
    }
    for (auto proc : procs) {
        log_signal("terminating", taskid_of(proc), proc);
        signal_quietly(proc, "terminate");
    }
    py::list killed = survivors(procs, kGrace, psutil);
    for (auto proc : killed) {
        log_signal("killing", taskid_of(proc), proc);
        signal_quietly(proc, "kill");
    }
    survivors(killed, kGrace, psutil);
}

// Terminate signal to every descendant, one shared grace, the kill for what
// is left, then the sweep. The roots are held still for the sweep unless the
// tree is the calling process's own.
void end_descendants(const std::vector<Tree>& trees, py::object psutil, bool hold_roots) {
    py::list signalled;
    std::map<long, std::string> owner;  // pid -> task id, for the log lines
    for (const Tree& tree : trees) {
        for (auto proc : descendants(tree, psutil)) {
            signalled.append(proc);
            owner[proc.attr("pid").cast<long>()] = tree.taskid;
        }
    }
    terminate_then_kill(signalled, [&](py::handle proc) { return owner[proc.attr("pid").cast<long>()]; }, psutil);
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
    // What the task had stored by now stands; whatever it stores from here on
    // comes after the run's decision (settle() reads this).
    task.attr("termination") = glue::late("types", "SimpleNamespace")(
        "reason"_a = reason, "max_runtime"_a = max_runtime, "signal"_a = signum,
        "time"_a = glue::late("datetime", "datetime").attr("now")(), "result"_a = stored_result(task));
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
        left = still_running(trees, py::float_(bound("TASK_PROCESS_GRACE")));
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

// ---------------------------------------------------------------- what a collected task left

// Clock ticks after boot, as /proc gives a process's start.
unsigned long long boot_ticks() {
    struct timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    auto per_second = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * per_second +
           static_cast<unsigned long long>(now.tv_nsec) * per_second / 1000000000ULL;
}

// What the job process knows of a task's tree once the task process has
// ended: its process group (the task process's pid), when it ran, and the
// children the task process noted.
struct Remains {
    std::string taskid;
    pid_t root;
    unsigned long long since;
    unsigned long long until;
    const Noted* noted;
};

bool was_noted(const Noted* noted, pid_t pid, unsigned long long start) {
    if (noted == nullptr) {
        return false;
    }
    std::uint32_t count = __atomic_load_n(&noted->count, __ATOMIC_ACQUIRE);
    for (std::uint32_t i = 0; i < count && i < kNotes; ++i) {
        if (noted->at[i].pid == pid && noted->at[i].start == start) {
            return true;
        }
    }
    return false;
}

// The job process is a subreaper: what a task's tree leaves when the task
// process dies comes to it. A child of the job process is the task's when it
// is in the task's process group (while the task's pid is not taken again),
// was noted by the task process, or was adopted from a session of its own
// while the task ran.
bool left_by(const Remains& remains, pid_t child, const proc::Stat& stat, pid_t session) {
    if (stat.group == remains.root && ::kill(remains.root, 0) != 0 && errno == ESRCH) {
        return true;
    }
    return was_noted(remains.noted, child, stat.start) ||
           (proc::surely_adopted(child, stat, session) && stat.start >= remains.since && stat.start <= remains.until);
}

// Calls each(child, stat) for every child of the job process.
template <typename Each>
void for_each_own_child(Each&& each) {
    proc::for_each_child("/proc", ::getpid(), [&](pid_t child) {
        proc::Stat stat;
        if (proc::read_stat("/proc", child, stat)) {
            each(child, stat);
        }
    });
}

// The task's processes among the job process's children; ended ones
// (zombies) go to `gone`.
void remains_of(const Remains& remains, std::vector<pid_t>& running, std::vector<pid_t>& gone) {
    pid_t session = ::getsid(0);
    for_each_own_child([&](pid_t child, const proc::Stat& stat) {
        if (left_by(remains, child, stat, session)) {
            (stat.state == 'Z' || stat.state == 'X' ? gone : running).push_back(child);
        }
    });
}

// Reaps the task's ended processes among the job process's children.
void reap(const std::vector<pid_t>& gone) {
    for (pid_t pid : gone) {
        siginfo_t info;
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
}

// The running processes of what a task left, with their descendants.
py::list remaining_processes(const std::vector<pid_t>& running, py::object psutil) {
    py::list procs;
    for (pid_t pid : running) {
        try {
            py::object proc = psutil.attr("Process")(pid);
            procs.append(proc);
            for (auto below : proc.attr("children")("recursive"_a = true)) {
                procs.append(below);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(psutil.attr("NoSuchProcess"))) {
                throw;
            }
        }
    }
    return procs;
}

// Ends what a task's tree left once the task process has ended: a terminate
// signal, the grace, the kill, then scans and kills until nothing is left.
void end_remains(const Remains& remains) {
    std::vector<pid_t> running;
    std::vector<pid_t> gone;
    remains_of(remains, running, gone);
    reap(gone);
    if (running.empty()) {
        return;
    }
    py::object psutil = bound("psutil");
    terminate_then_kill(remaining_processes(running, psutil), [&](py::handle) { return remains.taskid; }, psutil);
    auto scan = [&] {
        running.clear();
        gone.clear();
        remains_of(remains, running, gone);
        reap(gone);
        Found found;
        for (auto proc : remaining_processes(running, psutil)) {
            found.emplace_back(py::reinterpret_borrow<py::object>(proc), remains.taskid);
        }
        return found;
    };
    if (!kill_until_none(scan, psutil)) {
        logger.warning("Some processes left by task " + remains.taskid + " could not be ended");
    }
}

// The common case, told by two looks and no scan: no process is in the
// task's process group and the task process noted no child. (What is left
// besides, the end of the run finds.)
bool nothing_left(const Remains& remains) {
    bool group_gone = ::kill(-remains.root, 0) != 0 && errno == ESRCH;
    return group_gone && (remains.noted == nullptr || __atomic_load_n(&remains.noted->count, __ATOMIC_ACQUIRE) == 0);
}

Remains remains_of_task(py::dict state, const py::object& task, bool with_noted) {
    py::object page = state.attr("get")("_tree_page", py::none());
    const Noted* noted =
        with_noted && !page.is_none() ? reinterpret_cast<const Noted*>(page.cast<std::uintptr_t>()) : nullptr;
    py::object until = state.attr("get")("_tree_until", py::none());
    return Remains{glue::str(task.attr("taskid")), static_cast<pid_t>(py::int_(process_id(task))),
                   state["_tree_since"].cast<unsigned long long>(),
                   until.is_none() ? boot_ticks() : until.cast<unsigned long long>(), noted};
}

// While a task process is not collected, the job process is a subreaper:
// the orphans of a task process that dies come to it. Otherwise it stays as
// it was, so orphans of anything else go where they went before.
namespace orphans {

int uncollected = 0;
bool was_subreaper = false;

void hold() {
    if (uncollected++ == 0) {
        int set = 0;
        ::prctl(PR_GET_CHILD_SUBREAPER, &set, 0, 0, 0);
        was_subreaper = set != 0;
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }
}

void release() {
    if (uncollected > 0 && --uncollected == 0 && !was_subreaper) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
}

}  // namespace orphans

void prepare_tree(py::object task) {
    py::dict state = task.attr("__dict__");
    if (state.contains("_tree_since")) {
        return;  // started before: the process base refuses a second start
    }
    orphans::hold();
    void* page = ::mmap(nullptr, sizeof(Noted), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    state["_tree_page"] = page == MAP_FAILED ? py::object(py::none())
                                             : py::object(py::int_(reinterpret_cast<std::uintptr_t>(page)));
    state["_tree_since"] = boot_ticks();
}

// Lets go of a task's page of noted children when it goes out of scope.
class PageRelease {
public:
    explicit PageRelease(py::object page) : page_(std::move(page)) {}
    ~PageRelease() {
        if (!page_.is_none()) {
            ::munmap(reinterpret_cast<void*>(page_.cast<std::uintptr_t>()), sizeof(Noted));
        }
    }
    PageRelease(const PageRelease&) = delete;
    PageRelease& operator=(const PageRelease&) = delete;

private:
    py::object page_;
};

// A start that failed before its fork: there is no task process to collect,
// so nothing keeps the job process a subreaper for it.
void forget_tree(py::object task) {
    py::dict state = task.attr("__dict__");
    if (!state.contains("_tree_since") || state.contains("_tree_until") ||
        !glue::attr_or(task, "_popen", py::none()).is_none()) {
        return;
    }
    PageRelease release(state["_tree_page"]);
    state.attr("pop")("_tree_page");
    state.attr("pop")("_tree_since");
    orphans::release();
}

void end_remains_of(py::object task) {
    py::dict state = task.attr("__dict__");
    if (!state.contains("_tree_since") || state.contains("_tree_until")) {
        return;
    }
    state["_tree_until"] = boot_ticks() + 1;
    struct Collected {
        ~Collected() { orphans::release(); }
    } collected;  // after what the task left is ended, however that went
    Remains remains = remains_of_task(state, task, true);
    PageRelease release(state["_tree_page"]);
    state["_tree_page"] = py::none();
    if (nothing_left(remains)) {
        return;
    }
    try {
        end_remains(remains);
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        // The task's outcome is still decided; the end of the run sweeps again.
        logger.warning("Processes left by task " + remains.taskid + " not ended: " + glue::str(e.value()));
    }
}

// One read of the job process's children for all tasks: the common case,
// nothing left, costs no more.
void sweep_remains(py::iterable tasks) {
    std::vector<std::pair<pid_t, proc::Stat>> children;
    for_each_own_child([&](pid_t child, const proc::Stat& stat) { children.emplace_back(child, stat); });
    if (children.empty()) {
        return;
    }
    pid_t session = ::getsid(0);
    for (auto item : tasks) {
        py::object task = py::reinterpret_borrow<py::object>(item);
        py::dict state = task.attr("__dict__");
        if (!state.contains("_tree_until")) {
            continue;
        }
        Remains remains = remains_of_task(state, task, false);
        for (const auto& [child, stat] : children) {
            if (left_by(remains, child, stat, session)) {
                end_remains(remains);
                break;
            }
        }
    }
}

// ---------------------------------------------------------------- the task's side

// The task process's side of its tree, set by become_tree_root() in the task
// process. Its signal handlers run here: system calls only, no allocation, no
// lock. Processes that the task process forks inherit the handlers, not the
// role: a handler acts only in the task process itself.
namespace in_task {

pid_t self = 0;
pid_t job = 0;
pid_t session = 0;
Noted* noted = nullptr;

// As a subreaper, the task process holds every living descendant below one
// of its children, and the children of a killed child come to it: killing
// the children until none is left ends the whole tree.
void kill_tree() {
    for (int round = 0; round < 5000; ++round) {
        int found = 0;
        proc::for_each_child("/proc", ::getpid(), [&](pid_t child) {
            ::kill(child, SIGKILL);
            ++found;
        });
        int status = 0;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        if (found == 0) {
            return;
        }
        struct timespec pause {0, 2000000};
        ::nanosleep(&pause, nullptr);
    }
}

// The parent-death signal, and SIGHUP, which the kernel sends with SIGCONT to
// the task's process group when the job process died while the task process
// was stopped (its parent-death signal waits while it is stopped). The
// parent-death signal also comes when the thread that started the task ends:
// while the job process is the parent, it is not about the job.
void on_job_signal(int signo) {
    int saved = errno;
    if (::getpid() != self || ::getppid() == job) {
        if (signo == SIGHUP) {
            ::signal(SIGHUP, SIG_DFL);  // a hangup as any other: the default, once this returns
            ::raise(SIGHUP);
        }
        errno = saved;
        return;
    }
    kill_tree();
    ::_exit(128 + signo);
}

// Keeps only the notes of processes that still run.
void forget_the_ended() {
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < noted->count; ++i) {
        proc::Stat stat;
        pid_t pid = static_cast<pid_t>(noted->at[i].pid);
        if (proc::read_stat("/proc", pid, stat) && stat.start == noted->at[i].start && stat.state != 'Z') {
            noted->at[kept++] = noted->at[i];
        }
    }
    __atomic_store_n(&noted->count, kept, __ATOMIC_RELEASE);
}

void note(pid_t pid, unsigned long long start) {
    for (std::uint32_t i = 0; i < noted->count; ++i) {
        if (noted->at[i].pid == pid && noted->at[i].start == start) {
            return;
        }
    }
    if (noted->count == kNotes) {
        forget_the_ended();
    }
    std::uint32_t count = noted->count;
    if (count < kNotes) {
        noted->at[count].pid = pid;
        noted->at[count].start = start;
        __atomic_store_n(&noted->count, count + 1, __ATOMIC_RELEASE);
    }
}

// A child of the task process ended or was adopted: reaps the adopted
// children that have ended (no code of the task waits for them), and notes
// the running ones, for the job process (a child that leaves the task's
// process group afterwards is still known as the task's).
void tend_children() {
    proc::for_each_child("/proc", self, [](pid_t child) {
        proc::Stat stat;
        if (!proc::read_stat("/proc", child, stat)) {
            return;
        }
        if (stat.state == 'Z' || stat.state == 'X') {
            if (proc::surely_adopted(child, stat, session)) {
                siginfo_t info;
                ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
            }
        } else if (noted != nullptr) {
            note(child, stat.start);
        }
    });
}

void on_child(int) {
    int saved = errno;
    if (::getpid() == self) {
        tend_children();
    }
    errno = saved;
}

void handle(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART | (signo == SIGCHLD ? SA_NOCLDSTOP : 0);
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
}

}  // namespace in_task

void kill_own_tree_now() { in_task::kill_tree(); }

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
void become_tree_root(py::object self, bool own_group) {
    in_task::self = ::getpid();
    in_task::job = static_cast<pid_t>(py::int_(self.attr("_parent_pid")));
    if (own_group) {
        ::setpgid(0, 0);
    }
    in_task::session = ::getsid(0);
    py::object page = glue::attr_or(self, "_tree_page", py::none());
    in_task::noted = page.is_none() ? nullptr : reinterpret_cast<Noted*>(page.cast<std::uintptr_t>());
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    in_task::handle(parent_death_signal(), in_task::on_job_signal);
    if (own_group) {
        in_task::handle(SIGHUP, in_task::on_job_signal);
    }
    in_task::handle(SIGCHLD, in_task::on_child);
    if (!signal_on_parent_death(parent_death_signal(), in_task::job)) {
        ::_exit(128 + SIGKILL);
    }
    own_task() = self;
    install_handler(SIGTERM, end_task_tree_handler());
}

// For tests: the children of `pid` as the scan reads them under `proc_root`.
void add_test_functions(py::module_& m) {
    m.attr("_children") = glue::function("_children(pid, proc_root='/proc')", [](long pid, std::string root) {
        py::list found;
        proc::for_each_child(root.c_str(), static_cast<pid_t>(pid),
                             [&](pid_t child) { found.append(py::int_(static_cast<long>(child))); });
        return found;
    });
}

}  // namespace task_trees
