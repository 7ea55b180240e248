// The job process's exit handles of its task processes.

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "task_trees_parts.hpp"

namespace py = pybind11;

namespace task_trees {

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

}  // namespace task_trees
