// Cookies of the run and its tasks, and the scan of /proc for what carries them.

#include <sys/random.h>

#include <chrono>

#include "task_trees_parts.hpp"

namespace py = pybind11;

namespace task_trees {

// ---------------------------------------------------------------- cookies

namespace cookie {

// True when a process whose variable has the value `value` belongs to
// `owner`: it carries that cookie or one made below it (a task's below the
// run's; a run started inside a task below the task's).
bool carries(const std::string& value, const std::string& owner) {
    return value.compare(0, owner.size(), owner) == 0 && (value.size() == owner.size() || value[owner.size()] == '/');
}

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

namespace scan {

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
        if (pid == self) {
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
// `whose` names them in the log lines.
void end_carriers(const std::string& owner, pid_t group, const std::string& whose) {
    py::object psutil = bound("psutil");
    end_found([&] { return scan::carriers(owner, group, whose, psutil); }, psutil, false, {});
}

// ---------------------------------------------------------------- the run

void mark_run() { cookie::put(cookie::of_job().run); }

void sweep_remains() {
    const cookie::OfJob& job = cookie::of_job();
    end_carriers(job.run, 0, "process of the job file");
    cookie::put(job.inherited);
}

}  // namespace task_trees
