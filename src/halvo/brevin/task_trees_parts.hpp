// What the parts of the process trees (task_trees.cpp: the job's side;
// task_side.cpp; task_cookies.cpp; task_exits.cpp) share among themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "task_proc.hpp"
#include "task_trees.hpp"

namespace task_trees {

inline const glue::Logger logger("halvo.brevin.tasks");
constexpr int kDebug = 10;

// Signals to one descendant may fail (it ended meanwhile, or refuses):
// that must not stop the others from being handled.
void signal_quietly(py::handle proc, const char* how);

// One task's tree: the task process (psutil) and the id its log lines name.
struct Tree {
    py::object task;
    py::object root;
    std::string taskid;
    pid_t pid;
};

// What one scan found: each process (psutil, which takes its creation time
// when it is made, at the scan, and signals nothing that took its pid later)
// with whose it is, for its log lines.
using Found = std::vector<std::pair<py::object, std::string>>;
using Scan = std::function<Found()>;

bool end_found(const Scan& scan, py::object psutil, bool at_once, const std::vector<Tree>& hold);

// What a descendant must show to be kept: another value of the cookie
// variable than the tree's own (nor one it was made below), outside the
// tree's process group.
struct KeptUnless {
    std::string cookie;
    pid_t group;
};
bool kept_on_purpose(pid_t pid, const KeptUnless& own);

bool end_descendants(const std::vector<Tree>& trees, py::object psutil, bool at_once, const std::vector<Tree>& hold);

// Ends every process that carries `owner` (and is in `group`, unless 0).
void end_carriers(const std::string& owner, pid_t group, const std::string& whose);


// A page the task process shares with the job process: `tree_ended` is set
// once the task process has ended its own tree (or the run has, holding the
// task process still), so such a task costs the job process no scan.
struct Shared {
    std::uint32_t tree_ended;
};

inline Shared* shared_of(const py::object& page) {
    return page.is_none() ? nullptr : reinterpret_cast<Shared*>(page.cast<std::uintptr_t>());
}

void install_handler(int signum, const py::object& handler);

namespace cookie {

bool carries(const std::string& value, const std::string& owner);

// The job process's cookies, made once: the value the process inherited
// (none, or the cookie of a run or task it runs in) and the run's, made below it.
struct OfJob {
    std::optional<std::string> inherited;
    std::string run;
};
const OfJob& of_job();
std::string next_task();
void put(const std::optional<std::string>& value);

}  // namespace cookie

namespace scan {

Found carriers(const std::string& owner, pid_t group, const std::string& whose, py::object psutil);

}  // namespace scan

namespace exits {

// False: no pidfd is opened, as on a system without them (for tests).
extern bool offered;
void close_inherited();

}  // namespace exits

}  // namespace task_trees
