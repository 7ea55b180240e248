// The readers of /proc that process trees use.

#include "task_proc.hpp"

namespace task_trees {

namespace proc {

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
            stat.start = number_at(at);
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

}  // namespace task_trees
