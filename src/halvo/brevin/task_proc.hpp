// The readers of /proc that process trees use: the task process's signal
// handlers (system calls only) and the job side's scans.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace task_trees {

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

inline bool is_number(const char* text) {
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

inline long number_at(const char* text) {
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
    long start = 0;  // clock ticks after boot: with the pid, which process it is
};

bool stat_from(int fd, Stat& stat);
bool read_stat(const char* root, pid_t pid, Stat& stat);
bool running(const Stat& stat);
bool surely_adopted(pid_t child, const Stat& stat, pid_t parent_session);

}  // namespace proc

// The job side's scan: never run in a signal handler (it allocates).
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

}  // namespace scan

}  // namespace task_trees
