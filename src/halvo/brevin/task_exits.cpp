// The job process's exit handles of its task processes.

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "task_trees_parts.hpp"

namespace py = pybind11;

namespace task_trees {

// ---------------------------------------------------------------- exit handles

namespace exits {

// A task's pidfd, owned by the task (a capsule in its dict) and by each wait
// under way: its number is closed once the last of them lets go, so a wait in
// one thread never polls a number that another thread closed and a later
// open took.
struct Pidfd {
    int fd;
};

// The pidfds alive in this process, for a forked task process to close (a
// fork copies descriptors; close-on-exec does not cover it). Changed only
// with the interpreter's lock held, which a fork holds too.
std::set<Pidfd*>& alive() {
    static auto* pidfds = new std::set<Pidfd*>();  // outlives the interpreter on purpose
    return *pidfds;
}

void release(void* pointer) {
    auto* pidfd = static_cast<Pidfd*>(pointer);
    if (pidfd->fd >= 0) {
        ::close(pidfd->fd);
    }
    alive().erase(pidfd);
    delete pidfd;
}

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
    for (Pidfd* pidfd : alive()) {
        ::close(pidfd->fd);
        pidfd->fd = -1;  // the parent's: never closed here again
    }
    alive().clear();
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
    auto* pidfd = new exits::Pidfd{fd};
    exits::alive().insert(pidfd);
    task.attr("_exit_handle") = py::capsule(pidfd, exits::release);
}

ExitHandle::ExitHandle(py::handle task) : owner_(glue::attr_or(task, "_exit_handle", py::none())) {
    if (!owner_.is_none()) {
        fd_ = static_cast<exits::Pidfd*>(py::reinterpret_borrow<py::capsule>(owner_).get_pointer())->fd;
    }
}

void unwatch_exit(py::object task) {
    if (!glue::attr_or(task, "_exit_handle", py::none()).is_none()) {
        task.attr("_exit_handle") = py::none();  // closed once no wait holds it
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
