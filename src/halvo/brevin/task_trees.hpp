// Process trees of tasks: what the task module's Task, TaskManager and
// module functions use of task_trees.cpp.
#pragma once

#include <sys/types.h>

#include <string>

#include "glue.hpp"

namespace task_trees {

namespace py = pybind11;

// The environment variable that carries a process's cookie: what a process
// carries is the value it got at its last exec.
constexpr const char* kCookieVariable = "BREVIN_PROCESS_COOKIE";

// Seconds the descendants get, all together, between terminate and kill; the
// task processes get as long (the module's TASK_PROCESS_GRACE).
constexpr double kGrace = 1.0;

// Seconds the run waits for killed task processes to end before it leaves
// them behind (the module's TASK_KILL_WAIT).
constexpr double kKillWait = 10.0;

// Host facilities are bound on the module when it loads and read back at
// call time, so callers and tests may replace them.
inline py::object bound(const char* name) { return glue::late("halvo.brevin.tasks", name); }

// The task's process id; None for a task that never forks.
py::object process_id(py::handle task);

// Keeps the first reason the run gave for ending a task, when it gave it, and
// the result the task had stored by then.
void record_termination(py::object task, py::object reason, py::object max_runtime, py::object signum);

// The result the task has stored so far, None while it has stored none
// (tasks.cpp, which keeps the task's outcome).
py::object stored_result(py::handle task);

// Ends the process trees of the given tasks together (job process). A task
// process still running after its kill and the module's TASK_KILL_WAIT is
// left behind: never waited for again; its task counts as ended, aborted.
void end_trees(py::iterable tasks, py::object reason, py::object max_runtime, py::object signum, bool at_once);
bool left_behind(py::handle task);

// In the job process: before a task's fork (undone when the fork fails); once
// its exit is collected, ends what its tree left.
void prepare_tree(py::object task);
void forget_tree(py::object task);
void end_remains_of(py::object task);

// In the job process: the task process's exit handle (a pidfd), readable once
// the process has ended whatever its children hold. The task owns it: opened
// right after the fork, under the tasks lock, and let go of once the task is
// collected. A wait holds it through an ExitHandle: a number under a poll is
// never closed, nor taken by another task's. fd() is -1 where the system
// offers none (then has_exited() tells, by the pid).
void watch_exit(py::object task);
void unwatch_exit(py::object task);
class ExitHandle {
public:
    explicit ExitHandle(py::handle task);
    int fd() const { return fd_; }

private:
    py::object owner_;
    int fd_ = -1;
};
bool has_exited(pid_t pid);

// In the job process: from the start of the job file what it starts carries
// the run's cookie; at its end what carries it is ended.
void mark_run();
void sweep_remains();

// In the task process: set up before the task runs (a process group of its
// own unless the task shares the terminal), and the end of what it left.
void become_tree_root(py::object task, bool own_group);
void end_own_tree(py::object task);

// The task process's SIGTERM handler, made once in the job process.
py::object end_task_tree_handler();

// From here on a further interrupt is ignored.
void ignore_interrupts();

// The module's private functions for tests.
void add_test_functions(py::module_& m);

// Asks for `signum` when the parent dies; false when `parent_pid` is already gone.
bool signal_on_parent_death(int signum, long parent_pid);

}  // namespace task_trees
