// Stand-alone helpers for code that runs beside a job rather than in it:
// text-file checks, emptying and merging directories, reading a results
// summary, and preparing a runtime outside a command-line run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "glue.hpp"

namespace py = pybind11;

namespace {

const glue::Logger logger("halvo.brevin.sundrel");

py::module_ os_module() { return py::module_::import("os"); }

py::object os_path(const char* name) { return os_module().attr("path").attr(name); }

bool truthy(const py::handle& value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

// OSError(errno, text, filename): the constructor picks the subclass
// (PermissionError, ...) the way the interpreter's own calls do.
py::object os_error(int code, const py::object& filename) {
    return py::reinterpret_borrow<py::object>(PyExc_OSError)(code, std::strerror(code), filename);
}

[[noreturn]] void raise_object(const py::object& exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- text checks

// The whole file as text, with universal line ends; closed on every path.
py::object read_text(const py::object& file) {
    // fspath first: a bare number would be opened as a descriptor and then
    // closed behind its owner's back.
    py::object path = os_module().attr("fspath")(file);
    py::object handle = py::module_::import("io").attr("open")(path, "r");
    py::object content;
    glue::closing(handle, [&] { content = handle.attr("read")(); });
    return content;
}

py::object file_contains_str(py::object file, py::object text) {
    py::object content = read_text(file);
    return py::bool_(content.attr("__contains__")(text));
}

py::object file_contains_regex(py::object file, py::object regex, py::object n_times) {
    py::object content = read_text(file);
    py::object pattern = py::isinstance<py::str>(regex) ? regex : py::str(regex);
    // findall gives one item per match, also for patterns with groups.
    py::int_ count(py::len(py::module_::import("re").attr("findall")(pattern, content)));
    if (n_times.equal(py::str("unlimited"))) {
        return py::bool_(py::cast<long>(count) > 0);
    }
    return py::bool_(count.equal(n_times));
}

// ---------------------------------------------------------------- empty_dir

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() { ::close(fd_); }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Every test and deletion goes through the directory descriptor by name, so
// a path swapped during the loop cannot redirect a deletion elsewhere, and
// unlinking a name removes that entry only: a link goes, its target stays.
void empty_dir(py::object path) {
    py::module_ os = os_module();
    int flags = py::cast<int>(os.attr("O_RDONLY")) | py::cast<int>(os.attr("O_DIRECTORY")) |
                py::cast<int>(os.attr("O_CLOEXEC"));
    FdGuard dir(py::cast<int>(os.attr("open")(path, flags)));
    py::list names = os.attr("listdir")(dir.get());
    bool bytes_path = py::isinstance<py::bytes>(os.attr("fspath")(path));
    py::object print = py::module_::import("builtins").attr("print");

    for (auto item : names) {
        py::object name = py::reinterpret_borrow<py::object>(item);
        py::object error;
        try {
            std::string raw = py::cast<std::string>(py::bytes(os.attr("fsencode")(name)));
            if (bytes_path) {
                name = py::bytes(raw);
            }
            struct stat info {};
            // Links are followed for the test; any failure means "not a file", as isfile has it.
            if (::fstatat(dir.get(), raw.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
                continue;
            }
            if (::unlinkat(dir.get(), raw.c_str(), 0) != 0) {
                int code = errno;
                error = os_error(code, os_path("join")(path, name));
            }
        } catch (py::error_already_set& e) {
            if (!glue::is_ordinary(e)) {
                throw;
            }
            error = e.value();
        }
        if (error) {
            print(error);
        }
    }
}

// ---------------------------------------------------------------- copytree

std::string raw_path(const py::object& path) {
    return py::cast<std::string>(py::bytes(os_module().attr("fsencode")(path)));
}

bool within(const py::object& real, const std::string& root) {
    std::string candidate = raw_path(real);
    if (candidate == root) {
        return true;
    }
    std::string prefix = root.back() == '/' ? root : root + "/";
    return candidate.compare(0, prefix.size(), prefix) == 0;
}

struct CopyState {
    py::object dst_root;  // as given, for messages
    std::string dst_real;
    // Real paths of the directories being copied from and into on the
    // current path: meeting one again means the copy would feed itself.
    py::set active;
};

// Nothing is ever written through a link that leads out of the destination.
void check_destination(const CopyState& state, const py::object& path) {
    if (truthy(os_path("islink")(path)) && !within(os_path("realpath")(path), state.dst_real)) {
        glue::raise(PyExc_OSError, "Refusing to write through symbolic link '" + glue::str(path) +
                                       "': it leads outside '" + glue::str(state.dst_root) + "'");
    }
}

// Links are followed wherever they lead: a link to a directory is copied as
// a directory, a link to a file arrives as a regular file.
void copy_dir(CopyState& state, const py::object& src, const py::object& dst, const py::object& symlinks,
              const py::object& ignore) {
    py::module_ os = os_module();
    if (!truthy(os_path("exists")(dst))) {
        os.attr("makedirs")(dst);
    }
    py::object dst_real = os_path("realpath")(dst);
    // A destination link may lead back into the destination: only the
    // level that marked a directory unmarks it.
    bool marked = !state.active.contains(dst_real);
    if (marked) {
        state.active.add(dst_real);
    }
    py::module_ shutil = py::module_::import("shutil");
    for (auto item : py::list(os.attr("listdir")(src))) {
        py::object s = os_path("join")(src, item);
        py::object d = os_path("join")(dst, item);
        check_destination(state, d);
        if (truthy(os_path("isdir")(s))) {
            py::object real = os_path("realpath")(s);
            if (state.active.contains(real)) {
                // A link back to a directory being copied would nest copies without end.
                raise_object(py::reinterpret_borrow<py::object>(PyExc_OSError)(
                    ELOOP, "Directory cycle: it leads to a directory already being copied", s));
            }
            state.active.add(real);
            copy_dir(state, s, d, symlinks, ignore);
            state.active.attr("discard")(real);
        } else {
            // copy2's own steps, with the one join it makes into an existing
            // directory checked like any other destination name.
            py::object target = d;
            if (truthy(os_path("isdir")(d))) {
                target = os_path("join")(d, os_path("basename")(s));
                check_destination(state, target);
            }
            shutil.attr("copyfile")(s, target);
            shutil.attr("copystat")(s, target);
        }
    }
    if (marked) {
        state.active.attr("discard")(dst_real);
    }
}

void copytree(py::object src, py::object dst, py::object symlinks, py::object ignore) {
    CopyState state;
    state.dst_root = dst;
    state.dst_real = raw_path(os_path("realpath")(dst));
    state.active.add(os_path("realpath")(src));
    copy_dir(state, src, dst, symlinks, ignore);
}

// ---------------------------------------------------------------- results summary

const char* const kCounters[] = {"passed",  "aborted", "passx",   "failed",   "blocked",
                                 "skipped", "errored", "unknown", "never_ran"};

py::dict get_results_summary(py::object path) {
    py::module_ os = os_module();
    // An assertion: skipped, like the interpreter's own, under -O.
    if (py::cast<int>(py::module_::import("sys").attr("flags").attr("optimize")) == 0 &&
        !truthy(os.attr("access")(path, os.attr("R_OK")))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    // ElementTree leaves external entities unexpanded and its expat bounds
    // entity amplification; a file from outside needs nothing more.
    py::object root = py::module_::import("xml.etree.ElementTree").attr("parse")(path).attr("getroot")();
    py::dict summary;
    for (const char* key : kCounters) {
        summary[key] = 0;
    }
    py::object to_int = py::module_::import("builtins").attr("int");
    for (auto child : root) {
        py::object tag = child.attr("tag");
        if (summary.contains(tag)) {
            summary[tag] = to_int(child.attr("text"));
        }
    }
    return summary;
}

// ---------------------------------------------------------------- runtime set-up

py::module_ this_module() { return py::module_::import("halvo.brevin.sundrel"); }

void reset_global_brevin() {
    py::object modules = py::module_::import("sys").attr("modules");
    py::object fresh = modules[py::str("halvo.brevin.main")].attr("BrevinRuntime")();
    py::object package = modules[py::str("halvo.brevin")];
    package.attr("runtime") = fresh;
    package.attr("Task") = fresh.attr("tasks").attr("Task");
    package.attr("run") = fresh.attr("tasks").attr("run");
}

py::dict option_entries(py::object jobfile) {
    py::dict entries;
    entries["archive_dir"] = py::none();
    entries["archive_name"] = py::none();
    entries["bg_upload"] = false;
    entries["branch"] = py::none();
    entries["clean_devices"] = py::none();
    entries["clean_files"] = py::none();
    entries["clean_scope"] = "job";
    entries["pagrivel"] = false;
    entries["image"] = py::none();
    entries["invoke_clean"] = false;
    entries["source_id"] = py::none();
    entries["job_uid"] = py::none();
    entries["jobfile"] = jobfile;
    entries["logical_testbed_file"] = py::none();
    entries["loglevel"] = py::module_::import("logging").attr("INFO");
    entries["mailhtml"] = false;
    entries["meta"] = py::none();
    entries["no_archive"] = false;
    entries["no_archive_subdir"] = false;
    entries["no_upload"] = false;
    entries["no_upload_prisq"] = false;
    entries["no_upload_drelmo"] = false;
    entries["no_xml_report"] = false;
    entries["nomail"] = false;
    entries["release"] = py::none();
    py::list conditions;
    for (const char* result : {"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"}) {
        conditions.append(result);
    }
    entries["rerun_condition"] = conditions;
    entries["rerun_file"] = py::none();
    entries["rerun_tasks"] = py::list();
    entries["vorlith_dir"] = py::none();
    entries["subject"] = py::none();
    entries["submitter"] = py::module_::import("getpass").attr("getuser")();
    entries["testbed_file"] = py::none();
    entries["to_addrs"] = py::none();
    entries["tolvi"] = false;
    return entries;
}

void init_runtime(py::object runtime, py::object jobfile) {
    // Taken first: a runtime without an attribute mapping changes nothing.
    py::object mapping = runtime.attr("args").attr("__dict__");
    py::dict entries = option_entries(jobfile);
    mapping.attr("update")(entries);
    py::module_ m = this_module();
    runtime.attr("synchro") = m.attr("_context").attr("Manager")();
    runtime.attr("mail_report") = m.attr("Placeholder")();
    py::object contents = py::module_::import("halvo.datastructures").attr("OrderableDict")();
    runtime.attr("mail_report").attr("contents") = contents;
}

// Stands in for the mail report outside a run: takes every attribute and call.
void init_placeholder(py::module_& m) {
    glue::ClassBuilder b(m, "Placeholder", py::make_tuple(py::module_::import("builtins").attr("object")));
    glue::ClassRef cls = b.ref();
    // Only reached for attributes never written; written ones read back from __dict__.
    b.def("__getattr__(self, name)", [cls](py::object, py::object) { return cls.get()(); })
        .def("__call__(self, *args, **kwargs)", [cls](py::object, py::tuple, py::dict) { return cls.get()(); });
    b.finish();
}

}  // namespace

PYBIND11_MODULE(sundrel, m) {
    glue::init_module(m);
    // Managers fork from the caller, so what the caller set up is theirs too.
    m.attr("_context") = py::module_::import("multiprocessing").attr("get_context")("fork");
    init_placeholder(m);

    m.attr("file_contains_str") = glue::function("file_contains_str(_file, _str)", file_contains_str);
    m.attr("file_contains_regex") =
        glue::function("file_contains_regex(_file, _regex, n_times='unlimited')", file_contains_regex);
    m.attr("empty_dir") = glue::function("empty_dir(path)", empty_dir);
    m.attr("copytree") = glue::function("copytree(src, dst, symlinks=False, ignore=None)", copytree);
    m.attr("get_results_summary") = glue::function("get_results_summary(path)", get_results_summary);

    m.attr("reset_global_brevin") = glue::function("reset_global_brevin()", reset_global_brevin);
    m.attr("init_runtime") = glue::function("init_runtime(runtime, jobfile=None)", init_runtime);
}
