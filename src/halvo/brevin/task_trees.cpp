// Process trees of tasks, on both sides of the fork. This file: the job's
// side; the task process's side is task_side.cpp, the cookies and their scan
// task_cookies.cpp, the exit handles task_exits.cpp, /proc's readers task_proc.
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

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "task_trees_parts.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace task_trees {

// A sweep gives up after this many scans or seconds (an unkillable process).
constexpr int kSweepRounds = 100;
constexpr double kSweepSeconds = 10.0;

// Seconds a wait of the end may take: `seconds`, and once a signal request is
// made no more than what is left of the end's one deadline.
double time_left(double seconds) {
    return py::float_(glue::run_signals().attr("requests").attr("time_left")(seconds));
}

// Seconds killed processes get to end: `seconds`; once a signal request is
// made the run ends within seconds, and a killed process that has not ended
// within 2 s (or what is left of the end's deadline) is stuck, not slow.
double after_kill(double seconds) {
    py::handle run_signals = glue::run_signals();
    return py::float_(run_signals.attr("requests").attr("time_left")(seconds, run_signals.attr("KILL_LANDS"),
                                                                     run_signals.attr("KILL_WAIT_ON_REQUEST")));
}

// Processes the run gave up on, by pid and start: one stuck where no kill
// lands (a hung disk, a hard network mount, the freezer) is never waited for,
// nor swept, again.
std::set<std::pair<pid_t, long>>& given_up() {
    static auto* processes = new std::set<std::pair<pid_t, long>>();  // outlives the interpreter on purpose
    return *processes;
}

void give_up_on(pid_t pid) {
    proc::Stat stat;
    if (proc::read_stat("/proc", pid, stat)) {
        given_up().insert({pid, stat.start});
    }
}

// Whether `pid` is a process the run gave up on. One that is gone is
// forgotten: its pid may be another process's by now.
bool gave_up_on(pid_t pid) {
    auto& processes = given_up();
    auto place = processes.lower_bound({pid, std::numeric_limits<long>::min()});
    if (place == processes.end() || place->first != pid) {
        return false;
    }
    proc::Stat stat;
    if (proc::read_stat("/proc", pid, stat) && stat.start == place->second) {
        return true;
    }
    processes.erase(place);
    return false;
}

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

// The one routine that ends what a scan finds, for every caller: unless
// `at_once`, a terminate signal to each process the first scan found, one
// shared grace, and the kill for those left (waiting for the kills to land,
// so that a later scan does not kill them again). Then, with the roots
// `hold` held still (they start nothing more), kills what each scan finds
// running until a scan finds none: what a process started between a scan
// and its kill is found by the next one. False when it gave up (an
// unkillable process): what still ran then is given up on, and named.
bool end_found(const Scan& scan, py::object psutil, bool at_once, const std::vector<Tree>& hold) {
    auto scan_but_given_up = [&] {
        Found found = scan();
        std::erase_if(found, [](const auto& each) {
            return gave_up_on(each.first.attr("pid").template cast<pid_t>());
        });
        return found;
    };
    using clock = std::chrono::steady_clock;
    auto killed_at = clock::now();  // what still runs this long after its kill is stuck
    if (!at_once) {
        Found first = scan_but_given_up();
        py::list signalled;
        for (const auto& [proc, whose] : first) {
            log_signal("terminating", whose, proc);
            signal_quietly(proc, "terminate");
            signalled.append(proc);
        }
        py::set left(survivors(signalled, time_left(kGrace), psutil));
        killed_at = clock::now();
        py::list killed;
        for (const auto& [proc, whose] : first) {
            if (left.contains(proc)) {
                log_signal("killing", whose, proc);
                signal_quietly(proc, "kill");
                killed.append(proc);
            }
        }
        survivors(killed, after_kill(kGrace), psutil);
    }
    std::optional<HeldStill> held;
    if (!hold.empty()) {
        held.emplace(hold);
    }
    const auto deadline = killed_at + std::chrono::duration<double>(after_kill(kSweepSeconds));
    Found stuck;
    for (int round = 0; round < kSweepRounds && (round == 0 || clock::now() < deadline); ++round) {
        py::list killed;
        Found found;
        for (auto& [proc, whose] : scan_but_given_up()) {
            if (ended(proc, psutil)) {
                continue;
            }
            log_signal("killing", whose, proc);
            signal_quietly(proc, "kill");
            killed.append(proc);
            found.emplace_back(proc, whose);
        }
        if (py::len(killed) == 0) {
            return true;
        }
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        py::set alive(survivors(killed, std::clamp(left, 0.0, kGrace), psutil));
        stuck.clear();
        for (auto& each : found) {
            if (alive.contains(each.first)) {
                stuck.push_back(each);
            }
        }
    }
    for (const auto& [proc, whose] : stuck) {
        logger.warning("The " + whose + " " + process_name(proc) + " (pid " + glue::str(proc.attr("pid")) +
                       ") could not be ended; it is left behind");
        give_up_on(proc.attr("pid").cast<pid_t>());
    }
    return false;
}

// Ends every descendant of the trees (at once: kills only), the roots held
// still for the sweep as given, but those started apart on purpose; false
// when some could not be ended (each is named in the job log).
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
    return end_found(scan, psutil, at_once, hold);
}

// ---------------------------------------------------------------- the job's side

void tell_tree_ended_of(const py::object& task);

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

bool left_behind(py::handle task) { return py::bool_(glue::attr_or(task, "left_behind", py::bool_(false))); }

// The run could not end the task process: from here on its task counts as
// ended (is_alive() is false and settles it, join() returns at once) and its
// outcome is decided now; the process is left where it is.
void leave_behind(const Tree& tree) {
    logger.warning("Task " + tree.taskid + " could not be ended: its process (pid " + std::to_string(tree.pid) +
                   ") is left behind");
    give_up_on(tree.pid);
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
        left = still_running(trees, time_left(py::float_(bound("TASK_PROCESS_GRACE"))));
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
        left = still_running(left, after_kill(py::float_(bound("TASK_KILL_WAIT"))));
    }
    for (const Tree& tree : left) {
        leave_behind(tree);
    }
}

// ---------------------------------------------------------------- what a collected task left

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
