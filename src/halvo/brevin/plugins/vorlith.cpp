// Run-information conveniences that live only while a job runs: a link
// named after the job beside the run-information directory, and the
// task-results folder inside it. The link plugin never removes a link it
// did not make itself.
#include <string>

#include "glue.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "halvo.brevin.plugins.vorlith";
const glue::Logger logger(kModule);
const char* const kTaskResults = "taskresults";
// Private mark of the link this plugin object itself made in pre_job.
const char* const kMadeLinkTarget = "_made_link_target";

py::object os_path(const char* name) { return py::module_::import("os.path").attr(name); }
py::object os_fn(const char* name) { return py::module_::import("os").attr(name); }

py::object vorlith_dir(const py::object& self) {
    return self.attr("runtime").attr("vorlith").attr("vorlith_dir");
}

// The symlink plugin's link failures are not worth failing a run for.
void log_not_a_big_deal(const std::string& doing, const py::error_already_set& e) {
    glue::HandlingScope handling(e);
    logger.debug("Caught error " + doing + " vorlith symlink:");
    logger.debug(py::str(py::module_::import("traceback").attr("format_exc")()));
    logger.debug("Not a big deal...");
}

// A trailing separator would make the directory its own parent and put the
// link inside it; the root directory keeps its one separator.
py::object without_trailing_separators(const py::object& path) {
    py::object text = os_fn("fspath")(path);
    py::object stripped = text.attr("rstrip")(os_fn("sep"));
    return py::bool_(stripped) ? stripped : text;
}

// The job name becomes one entry of the parent directory, never a path.
// Checked as the Python text it is: a name from an undecodable file name
// holds surrogates, which no UTF-8 copy could.
void check_link_name(const py::object& name) {
    py::object text = os_fn("fspath")(name);
    bool plain = py::bool_(text) && !text.equal(py::str(".")) && !text.equal(py::str("..")) &&
                 !text.contains(py::str("/")) && !text.contains(py::str(std::string(1, '\0')));
    if (!plain) {
        glue::raise(PyExc_ValueError, "job name " + glue::str(py::repr(name)) +
                                          " is not a plain file name; no link is made for it");
    }
}

// ---------------------------------------------------------------- VorlithSymlinkPlugin

// The folder that receives the archives of the runs beside it unless the
// command line names another.
const char* const kDefaultArchiveFolder = "archive";

py::object absolute(const py::object& path) {
    return os_path("abspath")(os_path("normpath")(path));
}

// The link path must not take the place of an archive folder: archives of
// other runs would be written through it into this run's directory.
void check_not_archive_folder(const py::object& self, const py::object& link, const py::object& parent) {
    py::object archive_dir = glue::attr_or(self.attr("runtime").attr("vorlith"), "archive_dir", py::none());
    py::object place = absolute(link);
    bool taken = place.equal(absolute(os_path("join")(parent, kDefaultArchiveFolder))) ||
                 (!archive_dir.is_none() && place.equal(absolute(archive_dir)));
    if (taken) {
        glue::raise(PyExc_ValueError, glue::str(py::repr(link)) + " is where run archives go; no job-name link is made there");
    }
}

// A job-name link of an earlier run leads to a directory beside it; any other
// link (a user's archive folder on another disk, say) is not this plugin's.
bool is_job_name_link(const py::object& link, const py::object& parent) {
    py::object here = py::bool_(parent) ? parent : py::object(py::str("."));
    py::object target = absolute(os_path("join")(here, os_fn("readlink")(link)));
    return os_path("dirname")(target).equal(absolute(here));
}

void symlink_pre_job(py::object self, py::object job) {
    py::object dir = vorlith_dir(self);
    py::object parent = os_path("dirname")(without_trailing_separators(dir));
    py::object link = os_path("join")(parent, job.attr("name"));
    self.attr("vorlith_symlink") = link;
    try {
        check_link_name(job.attr("name"));
        check_not_archive_folder(self, link, parent);
        // A link from an earlier run of this job is replaced; a file, a
        // directory or any other link of that name is never touched.
        if (py::bool_(os_path("islink")(link))) {
            if (!is_job_name_link(link, parent)) {
                glue::raise(PyExc_FileExistsError, glue::str(py::repr(link)) +
                                                       " is a link that does not lead to a run directory beside it");
            }
            os_fn("unlink")(link);
        }
        py::object target = os_fn("fspath")(vorlith_dir(self));
        // A relative target is read from the link's directory, the same
        // parent the run-information directory lies in: only its last part
        // leads there.
        if (py::bool_(parent) && !py::bool_(os_path("isabs")(target))) {
            target = os_path("basename")(without_trailing_separators(target));
        }
        os_fn("symlink")(target, link);
        self.attr(kMadeLinkTarget) = target;
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        log_not_a_big_deal("creating", e);
    }
}

void symlink_post_job(py::object self) {
    try {
        py::object link = self.attr("vorlith_symlink");
        py::object target = glue::attr_or(self, kMadeLinkTarget, py::none());
        if (target.is_none()) {
            return;
        }
        // Only the link this object made, still leading where it was made
        // to lead: another run of the same job may have replaced it since.
        if (py::bool_(os_path("islink")(link)) && os_fn("readlink")(link).equal(target)) {
            os_fn("unlink")(link);
        }
        py::delattr(self, kMadeLinkTarget);
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        log_not_a_big_deal("removing", e);
    }
}

// ---------------------------------------------------------------- TaskResultsPlugin

void task_results_pre_job(py::object self, py::object) {
    py::object dir = vorlith_dir(self);
    py::object folder = os_path("join")(dir, kTaskResults);
    // Task code writes into the folder: it must not lead somewhere else.
    if (py::bool_(os_path("islink")(folder))) {
        glue::raise(PyExc_FileExistsError,
                    glue::str(py::repr(folder)) + " is a symbolic link, not a task-results folder of this run");
    }
    glue::late(kModule, "utils").attr("makedirs")(dir, kTaskResults);
}

void task_results_post_job(py::object self, py::object) {
    py::object folder = os_path("join")(vorlith_dir(self), kTaskResults);
    if (!py::bool_(os_path("isdir")(folder))) {
        return;
    }
    // rmtree never follows links: links inside go as links, and a folder
    // replaced by a link fails before anything is removed.
    try {
        py::module_::import("shutil").attr("rmtree")(folder);
    } catch (py::error_already_set& e) {
        // A disk that is full or read-only: one line; a link in the way keeps its own error.
        if (!e.matches(PyExc_OSError) || e.value().attr("errno").is_none()) {
            throw;
        }
        glue::raise_os_error(e, "cannot remove", folder);
    }
}

}  // namespace

PYBIND11_MODULE(vorlith, m) {
    glue::init_module(m);
    py::object BasePlugin = glue::import_name("halvo.brevin.plugins.bases", "BasePlugin");
    m.attr("BasePlugin") = BasePlugin;
    m.attr("utils") = py::module_::import("halvo.brevin.utils");

    glue::ClassBuilder symlink(m, "VorlithSymlinkPlugin", py::make_tuple(BasePlugin));
    symlink
        .attr("__doc__", py::str("Keeps a link named after the job next to the run-information directory.\n\n"
                                 "A behaviour carried over from the older Tcl-ZKT test system: the job\n"
                                 "\"basic_example\" whose run-information directory is\n"
                                 "\"basic_example.2015Aug31_10:47:31\" gets the link \"basic_example\" in the\n"
                                 "same parent directory, leading to that directory, while the job runs.\n"))
        .def("pre_job(self, job)", symlink_pre_job)
        .def("post_job(self)", symlink_post_job);
    symlink.finish();

    glue::ClassBuilder results(m, "TaskResultsPlugin", py::make_tuple(BasePlugin));
    results
        .attr("__doc__", py::str("Creates the task-results folder before each job run and deletes it after.\n\n"
                                 "The folder serves debugging and visualising how the tasks progress.\n"))
        .def("pre_job(self, job)", task_results_pre_job)
        .def("post_job(self, job)", task_results_post_job);
    results.finish();
}
