// The task process's side of its tree: it is the tree's root, ends what its
// tree left, and dies with the job process.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "task_trees_parts.hpp"

namespace py = pybind11;

namespace task_trees {

// The signal a task process gets when the job process dies: its handler ends
// the tree at once. A real-time signal, which nothing else sends.
int parent_death_signal() { return SIGRTMIN + 1; }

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

}  // namespace task_trees
