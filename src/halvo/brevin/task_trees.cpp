// Process trees of tasks, on both sides of the fork.
//
// Identity by inheritance: each task process puts a cookie of its own (the
// run's, then the task's) into its environment before anything of the task
// runs, so every program its tree runs carries it, whatever its session or
// group; while the job file runs, the job process carries the run's cookie.
//
// A task process is a child subreaper: what its test script starts is re-
// parented inside the task's tree while the task process runs, so one look
// at its children tells whether anything is left. One routine ends trees, of
// one task or of many: a terminate signal to every descendant, one shared
// grace, a kill for what is left, then scans and kills until a scan finds
// nothing running; the task processes are held still (stopped) while their
// trees are swept, so they cannot start more. Then the task processes get
// their terminate signal, one more shared grace, and the kill.
//
// When the job process collects a task whose tree was not seen to end (the
// task process died abruptly, and the run did not end the tree itself), it
// ends what carries the task's cookie and what is left in its process group.
// At the end of the job file it ends what carries the run's cookie.
// Each task process leads a process group of its own, so that when the job
// process dies while the task process is stopped, the kernel wakes the
// orphaned group with SIGHUP and SIGCONT.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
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
#include <set>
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
constexpr double kKillWaitOnRequest = 2.0;

// The signal a task process gets when the job process dies: its handler ends
// the tree at once. A real-time signal, which nothing else sends.
int parent_death_signal() { return SIGRTMIN + 1; }

// A task that the task-uid filter rejected has no process part at all.
py::object process_id(py::handle self) { return glue::attr_or(self, "pid", py::none()); }

// The fork process class's own operations, past any override on Task.
py::object process_base(const char* name) { return bound("fork_context").attr("Process").attr(name); }

// ---------------------------------------------------------------- /proc, with system calls only
//
// The readers the task process's signal handlers use: async-signal-safe
// (system calls only, no allocation, no lock, no Python). A process's
// children come from the children lists of its threads, so a walk is bounded
// by the tree, not by the processes of the host. The job side's scans, which
// allocate and make psutil processes, are apart (namespace scan).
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
};

// Reads the stat line of the open descriptor `fd` and closes it; the fields
// are counted after the last ')', which ends the command name (a name may
// hold blanks and parentheses).
bool stat_from(int fd, Stat& stat) {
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
    // Field 3 is the state; 5 the process group, 6 the session.
    for (int field = 3; field <= 6; ++field) {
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
        }
        while (*at != ' ' && *at != '\0') {
            ++at;
        }
    }
    return true;
}

// Reads <root>/<pid>/stat.
bool read_stat(const char* root, pid_t pid, Stat& stat) {
    Path path(root);
    path.add("/").add(static_cast<long>(pid)).add("/stat");
    return stat_from(path.fits() ? ::open(path.text(), O_RDONLY | O_CLOEXEC) : -1, stat);
}

bool running(const Stat& stat) { return stat.state != 'Z' && stat.state != 'X'; }

// A child of `parent` in a session that is neither the parent's nor its own
// was not forked by the parent: what the parent forks starts in its session
// and can only leave it for a session it leads itself. So it was adopted
// (the parent is a subreaper), and no code of the parent waits for it.
bool surely_adopted(pid_t child, const Stat& stat, pid_t parent_session) {
    return stat.session != parent_session && stat.session != child;
}

}  // namespace proc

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

// `whose` says whose process it is, e.g. "task T child process".
void log_signal(const char* what, const std::string& whose, py::handle proc) {
    if (logger.enabled(kDebug)) {
        logger.debug(std::string(what) + " " + whose + ": " + process_name(proc));
    }
}

std::string task_child(const std::string& taskid) { return "task " + taskid + " child process"; }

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

// What one scan found: each process (psutil, which takes its creation time
// when it is made, at the scan, and signals nothing that took its pid later)
// with whose it is, for its log lines.
using Found = std::vector<std::pair<py::object, std::string>>;
using Scan = std::function<Found()>;

// The one routine that ends what a scan finds, for every caller: unless
// `at_once`, a terminate signal to each process the first scan found, one
// shared grace, and the kill for those left (waiting for the kills to land,
// so that a later scan does not kill them again). Then, with the roots
// `hold` held still (they start nothing more), kills what each scan finds
// running until a scan finds none: what a process started between a scan
// and its kill is found by the next one. False when it gave up (an
// unkillable process).
bool end_found(const Scan& scan, py::object psutil, bool at_once, const std::vector<Tree>& hold) {
    if (!at_once) {
        Found first = scan();
        py::list signalled;
        for (const auto& [proc, whose] : first) {
            log_signal("terminating", whose, proc);
            signal_quietly(proc, "terminate");
            signalled.append(proc);
        }
        py::set left(survivors(signalled, kGrace, psutil));
        py::list killed;
        for (const auto& [proc, whose] : first) {
            if (left.contains(proc)) {
                log_signal("killing", whose, proc);
                signal_quietly(proc, "kill");
                killed.append(proc);
            }
        }
        survivors(killed, kGrace, psutil);
    }
    std::optional<HeldStill> held;
    if (!hold.empty()) {
        held.emplace(hold);
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(kSweepSeconds);
    for (int round = 0; round < kSweepRounds && clock::now() < deadline; ++round) {
        py::list killed;
        for (const auto& [proc, whose] : scan()) {
            if (ended(proc, psutil)) {
                continue;
            }
            log_signal("killing", whose, proc);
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

// What a descendant must show to be kept: another value of the cookie
// variable than the tree's own (nor one it was made below), outside the
// tree's process group.
struct KeptUnless {
    std::string cookie;
    pid_t group;
};
bool kept_on_purpose(pid_t pid, const KeptUnless& own);

// Ends every descendant of the trees (at once: kills only), the roots held
// still for the sweep as given, but those started apart on purpose; false
// when some could not be ended.
bool end_descendants(const std::vector<Tree>& trees, py::object psutil, bool at_once, const std::vector<Tree>& hold) {
    std::vector<std::optional<KeptUnless>> own;
    for (const Tree& tree : trees) {
        py::object cookie = glue::attr_or(tree.task, "_tree_cookie", py::none());
        own.push_back(cookie.is_none() ? std::nullopt
                                       : std::optional<KeptUnless>({cookie.cast<std::string>(), ::getpgid(tree.pid)}));
    }
    auto scan = [&] {
        Found found;
        for (std::size_t i = 0; i < trees.size(); ++i) {
            for (auto proc : descendants(trees[i], psutil)) {
                if (own[i] && kept_on_purpose(proc.attr("pid").cast<pid_t>(), *own[i])) {
                    continue;
                }
                found.emplace_back(py::reinterpret_borrow<py::object>(proc), task_child(trees[i].taskid));
            }
        }
        return found;
    };
    if (!end_found(scan, psutil, at_once, hold)) {
        logger.warning("Some processes of the task trees could not be ended");
        return false;
    }
    return true;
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
void tell_tree_ended();
void tell_tree_ended_of(const py::object& task);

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
    if (children_running()) {
        try {
            ignore_interrupts();
            py::object psutil = bound("psutil");
            std::vector<Tree> own{{task, psutil.attr("Process")(), glue::str(task.attr("name")), ::getpid()}};
            end_descendants(own, psutil, false, {});
        } catch (py::error_already_set&) {
            kill_own_tree_now();
        }
    }
    if (!children_running()) {
        tell_tree_ended();
    }
}

// ---------------------------------------------------------------- the job's side

void record_termination(py::object task, py::object reason, py::object max_runtime, py::object signum) {
    if (!glue::attr_or(task, "termination", py::none()).is_none()) {
        return;  // the first reason stands
    }
    // What the task had stored by now stands; whatever it stores from here on
    // comes after the run's decision (settle() reads this). Its `clock`, the
    // one every process shares and that never jumps, decides which sections
    // the task's script stopped after it; `time` is for display.
    task.attr("termination") = glue::late("types", "SimpleNamespace")(
        "reason"_a = reason, "max_runtime"_a = max_runtime, "signal"_a = signum,
        "time"_a = glue::late("datetime", "datetime").attr("now")(), "clock"_a = glue::late("time", "monotonic")(),
        "result"_a = stored_result(task));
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

// Seconds killed task processes get to end; once a signal request is made the
// run ends within seconds, and a killed process that has not ended by then is
// stuck, not slow.
double kill_wait() {
    double seconds = py::float_(bound("TASK_KILL_WAIT"));
    bool requested = py::bool_(bound("sig_handlers").attr("requests").attr("made"));
    return requested ? std::min(seconds, kKillWaitOnRequest) : seconds;
}

// Task processes the run gave up on: a process stuck where no kill lands (a
// hung disk, a hard network mount) is never waited for, nor swept, again.
std::set<pid_t>& given_up() {
    static auto* pids = new std::set<pid_t>();  // outlives the interpreter on purpose
    return *pids;
}

// Whether `pid` is a task process the run gave up on that still runs. One
// that has ended is forgotten: its pid may be another process's once collected.
bool gave_up_on(pid_t pid) {
    std::set<pid_t>& pids = given_up();
    if (pids.count(pid) == 0) {
        return false;
    }
    if (has_exited(pid)) {
        pids.erase(pid);
        return false;
    }
    return true;
}

bool left_behind(py::handle task) { return py::bool_(glue::attr_or(task, "left_behind", py::bool_(false))); }

// The run could not end the task process: from here on its task counts as
// ended (is_alive() is false and settles it, join() returns at once) and its
// outcome is decided now; the process is left where it is.
void leave_behind(const Tree& tree) {
    logger.warning("Task " + tree.taskid + " could not be ended: its process (pid " + std::to_string(tree.pid) +
                   ") is left behind");
    given_up().insert(tree.pid);
    tree.task.attr("left_behind") = true;
    running(tree);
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
        end_descendants(trees, psutil, false, trees);
        for (const Tree& tree : trees) {
            process_base("terminate")(tree.task);
        }
        left = still_running(trees, py::float_(bound("TASK_PROCESS_GRACE")));
        for (const Tree& tree : left) {
            // What was seen: it may have ignored the signal, or only been slow on a loaded machine.
            logger.warning("Task " + tree.taskid + " did not end within the grace of " +
                           glue::str(bound("TASK_PROCESS_GRACE")) + " s after its terminate signal; killing it");
        }
    }
    if (!left.empty()) {
        {
            HeldStill held(left);
            bool swept = end_descendants(left, psutil, true, {});  // held here through the kills
            for (const Tree& tree : left) {
                if (swept) {
                    // Held still, it starts nothing more: its tree ends here.
                    tell_tree_ended_of(tree.task);
                }
                process_base("kill")(tree.task);
            }
        }
        left = still_running(left, kill_wait());
    }
    for (const Tree& tree : left) {
        leave_behind(tree);
    }
}

// ---------------------------------------------------------------- cookies

namespace cookie {

// True when a process whose variable has the value `value` belongs to
// `owner`: it carries that cookie or one made below it (a task's below the
// run's; a run started inside a task below the task's).
bool carries(const std::string& value, const std::string& owner) {
    return value.compare(0, owner.size(), owner) == 0 && (value.size() == owner.size() || value[owner.size()] == '/');
}

// The job process's cookies, made once: the value the process inherited
// (none, or the cookie of a run or task it runs in) and the run's, made below it.
struct OfJob {
    std::optional<std::string> inherited;
    std::string run;
};

const OfJob& of_job() {
    static auto* made = [] {
        auto* made = new OfJob();  // outlives the interpreter on purpose
        if (const char* value = ::getenv(kCookieVariable)) {
            made->inherited = value;
        }
        unsigned char random[6] = {};
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
            for (unsigned char& byte : random) {
                byte = static_cast<unsigned char>(now);
                now >>= 8;
            }
        }
        const char* digits = "0123456789abcdef";
        std::string id = "r" + std::to_string(::getpid()) + "-";
        for (unsigned char byte : random) {
            id += digits[byte >> 4];
            id += digits[byte & 15];
        }
        made->run = made->inherited ? *made->inherited + "/" + id : id;
        return made;
    }();
    return *made;
}

// A cookie of its own for every task of the run.
std::string next_task() {
    static long made = 0;
    return of_job().run + "/t" + std::to_string(++made);
}

// Puts `value` into this process's environment (no value takes the variable
// out), through os.environ, so Python code that reads or copies it sees it too.
void put(const std::optional<std::string>& value) {
    py::object environ = glue::late("os", "environ");
    if (value) {
        environ[py::str(kCookieVariable)] = py::str(*value);
    } else {
        environ.attr("pop")(kCookieVariable, py::none());
    }
}

}  // namespace cookie

// ---------------------------------------------------------------- the job side's scan
//
// Never run in a signal handler: it allocates and makes psutil processes.
namespace scan {

// A /proc/<pid> directory held open: its entries keep naming the process it
// was opened for, and fail once that process is gone, whoever takes the pid.
class ProcessDir {
public:
    explicit ProcessDir(pid_t pid) : pid_(pid) {
        proc::Path path("/proc");
        path.add("/").add(static_cast<long>(pid));
        fd_ = path.fits() ? ::open(path.text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    }
    ~ProcessDir() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ProcessDir(ProcessDir&& other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.fd_ = -1; }
    ProcessDir(const ProcessDir&) = delete;
    ProcessDir& operator=(const ProcessDir&) = delete;
    ProcessDir& operator=(ProcessDir&&) = delete;

    pid_t pid() const { return pid_; }
    bool open() const { return fd_ >= 0; }
    int entry(const char* name) const { return ::openat(fd_, name, O_RDONLY | O_CLOEXEC); }
    bool stat(proc::Stat& stat) const { return proc::stat_from(entry("stat"), stat); }

    // The value of the environment variable `name` as the process started
    // with it (what it got at its last exec); false when it has none or
    // cannot be read (another user's, or gone). `text` is the caller's buffer.
    bool variable(const std::string& name, std::string& text, std::string& value) const {
        int fd = entry("environ");
        if (fd < 0) {
            return false;
        }
        text.clear();
        char chunk[16384];
        for (;;) {
            ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(fd);
        const std::string prefix = name + "=";
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\0', at);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (text.compare(at, prefix.size(), prefix) == 0) {
                value.assign(text, at + prefix.size(), end - at - prefix.size());
                return true;
            }
            at = end + 1;
        }
        return false;
    }

private:
    pid_t pid_;
    int fd_;
};

// Every process but this one that carries the cookie `owner`, and, unless
// `group` is 0, every running process in that process group (a zombie stays a
// member until it is reaped). One pass over /proc, each process read once:
// bounded by the processes on the host. Each is made a psutil process while
// its directory is held, and kept only when the directory still names it
// after that: the creation time psutil took is the one of the process read.
Found carriers(const std::string& owner, pid_t group, const std::string& whose, py::object psutil) {
    std::vector<ProcessDir> matched;
    pid_t self = ::getpid();
    std::string text;
    std::string value;
    proc::for_each_number_entry("/proc", [&](const char* name) {
        auto pid = static_cast<pid_t>(proc::number_at(name));
        if (pid == self || gave_up_on(pid)) {
            return;
        }
        ProcessDir dir(pid);
        proc::Stat stat;
        if (dir.open() && ((dir.variable(kCookieVariable, text, value) && cookie::carries(value, owner)) ||
                           (group != 0 && dir.stat(stat) && stat.group == group && proc::running(stat)))) {
            matched.push_back(std::move(dir));
        }
    });
    Found found;
    for (const ProcessDir& dir : matched) {
        try {
            py::object proc = psutil.attr("Process")(dir.pid());
            proc::Stat stat;
            if (dir.stat(stat)) {
                found.emplace_back(proc, whose);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(psutil.attr("NoSuchProcess"))) {
                throw;
            }
        }
    }
    return found;
}

}  // namespace scan

bool kept_on_purpose(pid_t pid, const KeptUnless& own) {
    scan::ProcessDir dir(pid);
    std::string text;
    std::string value;
    proc::Stat stat;
    return dir.open() && dir.variable(kCookieVariable, text, value) && !cookie::carries(value, own.cookie) &&
           !cookie::carries(own.cookie, value) && dir.stat(stat) && stat.group != own.group;
}

// Ends every process that carries `owner` (and is in `group`, unless 0).
// `whose` names them in the log lines and the warning.
void end_carriers(const std::string& owner, pid_t group, const std::string& whose) {
    py::object psutil = bound("psutil");
    if (!end_found([&] { return scan::carriers(owner, group, whose, psutil); }, psutil, false, {})) {
        logger.warning("Some processes could not be ended (" + whose + ")");
    }
}

// ---------------------------------------------------------------- what a collected task left

// A page the task process shares with the job process: `tree_ended` is set
// once the task process has ended its own tree (or the run has, holding the
// task process still), so such a task costs the job process no scan.
struct Shared {
    std::uint32_t tree_ended;
};

Shared* shared_of(const py::object& page) {
    return page.is_none() ? nullptr : reinterpret_cast<Shared*>(page.cast<std::uintptr_t>());
}

// The job process ended the tree of a task process it holds still: the task
// process cannot tell so itself any more.
void tell_tree_ended_of(const py::object& task) {
    if (Shared* shared = shared_of(glue::attr_or(task, "_tree_page", py::none()))) {
        __atomic_store_n(&shared->tree_ended, 1, __ATOMIC_RELEASE);
    }
}

// Lets go of a task's shared page when it goes out of scope.
class PageRelease {
public:
    explicit PageRelease(py::object page) : page_(std::move(page)) {}
    ~PageRelease() {
        if (!page_.is_none()) {
            ::munmap(reinterpret_cast<void*>(page_.cast<std::uintptr_t>()), sizeof(Shared));
        }
    }
    PageRelease(const PageRelease&) = delete;
    PageRelease& operator=(const PageRelease&) = delete;

private:
    py::object page_;
};

void prepare_tree(py::object task) {
    py::dict state = task.attr("__dict__");
    if (state.contains("_tree_cookie")) {
        return;  // started before: the process base refuses a second start
    }
    void* page = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    state["_tree_page"] = page == MAP_FAILED ? py::object(py::none())
                                             : py::object(py::int_(reinterpret_cast<std::uintptr_t>(page)));
    state["_tree_cookie"] = cookie::next_task();
}

// A start that failed before its fork: the page goes, and a later start
// prepares afresh.
void forget_tree(py::object task) {
    py::dict state = task.attr("__dict__");
    if (!state.contains("_tree_cookie") || state.contains("_tree_collected") ||
        !glue::attr_or(task, "_popen", py::none()).is_none()) {
        return;
    }
    PageRelease release(state["_tree_page"]);
    state.attr("pop")("_tree_page");
    state.attr("pop")("_tree_cookie");
}

void end_remains_of(py::object task) {
    py::dict state = task.attr("__dict__");
    if (!state.contains("_tree_cookie") || state.contains("_tree_collected")) {
        return;
    }
    state["_tree_collected"] = true;
    std::string taskid = glue::str(task.attr("taskid"));
    auto group = static_cast<pid_t>(py::int_(process_id(task)));
    bool tree_ended = false;
    {
        PageRelease release(state["_tree_page"]);
        Shared* shared = shared_of(state["_tree_page"]);
        tree_ended = shared != nullptr && __atomic_load_n(&shared->tree_ended, __ATOMIC_ACQUIRE) != 0;
        state["_tree_page"] = py::none();
    }
    if (tree_ended) {
        return;  // what is left in its group are zombies at most
    }
    // The task's pid cannot be taken again while its process group has a member.
    bool group_left = ::kill(-group, 0) == 0 || errno != ESRCH;
    try {
        end_carriers(state["_tree_cookie"].cast<std::string>(), group_left ? group : 0, task_child(taskid));
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        // The task's outcome is still decided; the end of the job file sweeps again.
        logger.warning("Processes left by task " + taskid + " not ended: " + glue::str(e.value()));
    }
}

// ---------------------------------------------------------------- exit handles

namespace exits {

// The handles the job process holds, one per running task, by its pid (not in
// the task's dict: an entry added and taken out again grows every task's dict
// for good). Changed under the tasks lock, which every fork of a task holds: a
// task process finds them whole, and closes them (a fork copies descriptors;
// close-on-exec does not cover it).
std::map<pid_t, int>& held() {
    static auto* fds = new std::map<pid_t, int>();  // outlives the interpreter on purpose
    return *fds;
}

// The handle of the running task `task`, or held().end().
std::map<pid_t, int>::iterator held_for(py::handle task) {
    py::object pid = process_id(task);
    return pid.is_none() ? held().end() : held().find(pid.cast<pid_t>());
}

// False: no pidfd is opened, as on a system without them (for tests).
bool offered = true;

int open_for(pid_t pid) {
#ifdef SYS_pidfd_open
    if (offered) {
        return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
    }
#endif
    return -1;
}

void close_inherited() {
    for (const auto& [pid, fd] : held()) {
        ::close(fd);
    }
    held().clear();
}

}  // namespace exits

void watch_exit(py::object task) {
    py::object pid = process_id(task);
    if (pid.is_none()) {
        return;
    }
    int fd = exits::open_for(pid.cast<pid_t>());
    if (fd < 0) {
        return;  // no pidfd (an old kernel, or out of descriptors): the wait polls the pid
    }
    auto [place, added] = exits::held().try_emplace(pid.cast<pid_t>(), fd);
    if (!added) {  // a task of that pid that was never settled: its handle is stale
        ::close(place->second);
        place->second = fd;
    }
}

int exit_handle(py::handle task) {
    auto place = exits::held_for(task);
    return place == exits::held().end() ? -1 : place->second;
}

void unwatch_exit(py::object task) {
    auto place = exits::held_for(task);
    if (place != exits::held().end()) {
        ::close(place->second);
        exits::held().erase(place);
    }
}

// Looks without reaping: the status stays for the code that collects it.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;  // collected already
    }
    return info.si_pid != 0;
}

// ---------------------------------------------------------------- the run

void mark_run() { cookie::put(cookie::of_job().run); }

void sweep_remains() {
    const cookie::OfJob& job = cookie::of_job();
    end_carriers(job.run, 0, "process of the job file");
    cookie::put(job.inherited);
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
Shared* shared = nullptr;
// Ended children since the last look at all children, and how many ran then.
long ended_since_look = 0;
long running_at_look = 0;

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

// Reaps `child` when it has ended and was adopted: no code of the task waits
// for it. Its own children are left to the code that forked them.
void reap_if_adopted(pid_t child, const proc::Stat& stat) {
    if ((stat.state == 'Z' || stat.state == 'X') && proc::surely_adopted(child, stat, session)) {
        siginfo_t info;
        ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
    }
}

// A child ended: the one the signal names is looked at. Signals that came
// together are one, so now and then all children are looked at, once as
// many children ended as ran at the last such look: the cost grows with
// the children that end, not with those that run.
void on_child(int, siginfo_t* info, void*) {
    int saved = errno;
    if (::getpid() == self) {
        proc::Stat stat;
        if (info != nullptr && info->si_pid > 0 && proc::read_stat("/proc", info->si_pid, stat)) {
            reap_if_adopted(info->si_pid, stat);
        }
        if (++ended_since_look > running_at_look) {
            long running = 0;
            proc::for_each_child("/proc", self, [&](pid_t child) {
                proc::Stat each;
                if (proc::read_stat("/proc", child, each)) {
                    reap_if_adopted(child, each);
                    running += each.state != 'Z' && each.state != 'X';
                }
            });
            ended_since_look = 0;
            running_at_look = running;
        }
    }
    errno = saved;
}

void handle(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
}

void handle_children() {
    struct sigaction action {};
    action.sa_sigaction = on_child;
    action.sa_flags = SA_RESTART | SA_SIGINFO | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace in_task

void tell_tree_ended() {
    if (in_task::shared != nullptr && ::getpid() == in_task::self) {
        __atomic_store_n(&in_task::shared->tree_ended, 1, __ATOMIC_RELEASE);
    }
}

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
    exits::close_inherited();
    in_task::shared = shared_of(glue::attr_or(self, "_tree_page", py::none()));
    py::object own_cookie = glue::attr_or(self, "_tree_cookie", py::none());
    if (!own_cookie.is_none()) {
        cookie::put(own_cookie.cast<std::string>());
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    in_task::handle(parent_death_signal(), in_task::on_job_signal);
    if (own_group) {
        in_task::handle(SIGHUP, in_task::on_job_signal);
    }
    in_task::handle_children();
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
    // Tasks started from here on are waited for as without pidfds.
    m.attr("_offer_pidfds") = glue::function("_offer_pidfds(offered)", [](bool offered) { exits::offered = offered; });
}

}  // namespace task_trees
