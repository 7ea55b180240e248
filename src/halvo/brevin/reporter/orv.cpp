// The run's reporter component and the job, plugin and section reporters it
// hands out: lifecycle events of the run become records of its one report
// client. Every reporter reads what it lacks (client, runtime, the run's
// values) from its parent, up to the component.
#include <optional>

#include "glue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const glue::Logger logger("halvo.brevin.reporter.orv");
constexpr const char* kModule = "halvo.brevin.reporter.orv";

// Module-level names are read when used, so callers and tests may replace them.
py::object own(const char* name) { return glue::late(kModule, name); }

bool truthy(const py::handle& value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result != 0;
}

// The attribute, or nothing when the object lacks it; any other failure of
// the lookup propagates.
std::optional<py::object> present(const py::handle& obj, const char* name) {
    py::object value = glue::attr_or(obj, name, py::object());
    if (!value) {
        return std::nullopt;
    }
    return value;
}

std::optional<py::object> present_true(const py::handle& obj, const char* name) {
    auto value = present(obj, name);
    if (value && truthy(*value)) {
        return value;
    }
    return std::nullopt;
}

py::object text(const py::handle& value) { return py::str(value); }

// ---------------------------------------------------------------- OrvReporter

struct OptionRow {
    const char* dest;
    const char* help;
};

constexpr const char* kSourceIdHelp = "TANGRIM source - eg. tester@example.com";

void add_options(py::object group, bool legacy_cli) {
    const OptionRow texts[] = {
        {"image", "Specify the image under test"},
        {"release", "Specify the release being tested"},
        {"branch", "Specify the branch being tested"},
    };
    auto add = [&](const char* dest, py::dict kw) {
        kw["dest"] = dest;
        group.attr("add_argument")(glue::option(legacy_cli, dest), **kw);
    };
    for (const auto& row : texts) {
        add(row.dest, py::dict("metavar"_a = "", "default"_a = py::none(), "help"_a = row.help));
    }
    add("meta", py::dict("action"_a = "append", "metavar"_a = "", "default"_a = py::none(),
                         "help"_a = "Specify some meta information as a dict. Supports a JSON string, a base64 "
                                    "encoded string, a URL, a file path, or an individual (\"=\" separated) "
                                    "key=value pair. Can be used multiple times in one command."));
    add("source_id", py::dict("metavar"_a = "", "default"_a = py::none(), "help"_a = kSourceIdHelp));
    add("no_xml_report",
        py::dict("action"_a = "store_true", "default"_a = false, "help"_a = "Disable generation of the XML Report"));
}

// The XML report when asked for; its failure is logged, not raised: the
// report is an extra. `final`: the component's stop, which tries once more
// what the end's first writes could not and says why (before it, only the
// log file has it).
void write_xml(const py::object& self, bool final) {
    if (!truthy(self.attr("generate_xml"))) {
        return;
    }
    try {
        self.attr("client").attr("generate_xml")();
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        // The run still releases its client and server. A resource the run
        // lacks (no room) is one line; its trace goes to the log file.
        py::object reason = glue::attr_or(e.value(), "reason", py::none());
        if (!final) {
            logger.log(10, "Error when generating XML:", glue::exc_triple(e));
        } else if (truthy(reason)) {
            logger.error("Error when generating XML: " + glue::str(reason));
            logger.log(10, "Error when generating XML:", glue::exc_triple(e));
        } else {
            logger.log(40, "Error when generating XML:", glue::exc_triple(e));
        }
    }
}

// results.json: its error, if any, for the caller to raise once its other steps have run.
std::optional<py::error_already_set> write_results_file(const py::object& self) {
    try {
        self.attr("client").attr("generate_report")();
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        return e;
    }
    return std::nullopt;
}

// Runs `step`; an ordinary error of it is someone else's to say (a record
// that the journal still has no room for: the report lacks it, as it did).
template <typename Step>
void quietly(Step step) {
    try {
        step();
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
    }
}

// Where the journal could not keep every record (a disk full for a while),
// the report lacks ends of tasks and of the job: each started task's own
// result, and the job's end, are told again, so that the files read them.
bool told_own_results(const py::object& self) {
    py::object client = self.attr("client");
    if (!truthy(glue::attr_or(client, "not_kept", py::none()))) {
        return false;
    }
    py::object runtime = self.attr("runtime");
    for (auto task : runtime.attr("tasks")) {
        py::object pid = glue::attr_or(task, "pid", py::none());
        if (pid.is_none()) {
            continue;
        }
        py::object result = task.attr("result");
        quietly([&] {
            client.attr("complete_task")("id"_a = task.attr("taskid"), "pid"_a = pid, "result"_a = result,
                                         "testscript"_a = task.attr("testscript"));
        });
    }
    quietly([&] {
        if (client.attr("get_tree")().attr("get")("stoptime").is_none()) {
            client.attr("stop_testsuite")();
        }
    });
    return true;
}

void init_component(py::module_& m) {
    py::object Reporter = glue::import_name("halvo.brevin.reporter.base", "Reporter");
    glue::ClassBuilder b(m, "OrvReporter", py::make_tuple(Reporter));
    glue::ClassRef cls = b.ref();

    b.def_classmethod("configure_parser(cls, parser, legacy_cli=True)",
                      [cls](py::object klass, py::object parser, py::object legacy_cli) {
                          py::object group = cls.super(klass).attr("configure_parser")(parser, legacy_cli);
                          add_options(group, truthy(legacy_cli));
                          return group;
                      })
        .def("__init__(self, *args, image=None, release=None, branch=None, meta=None, source_id=None, **kwargs)",
             [cls](py::object self, py::tuple args, py::object image, py::object release, py::object branch,
                   py::object meta, py::object source_id, py::dict kwargs) {
                 cls.super(self).attr("__init__")(*args, **kwargs);
                 // A keyword that is not true gives way to the option of the same name.
                 auto pick = [&self](const py::object& given, const char* dest) -> py::object {
                     if (truthy(given)) {
                         return given;
                     }
                     return self.attr("runtime").attr("args").attr(dest);
                 };
                 self.attr("image") = pick(image, "image");
                 self.attr("release") = pick(release, "release");
                 self.attr("branch") = pick(branch, "branch");
                 self.attr("meta") = pick(meta, "meta");
                 self.attr("source_id") = pick(source_id, "source_id");
                 if (!truthy(meta)) {
                     py::object texts = self.attr("runtime").attr("args").attr("meta");
                     if (truthy(texts)) {
                         self.attr("meta") = glue::late("halvo.cli.utils", "load_dict_from_cli")(texts);
                     }
                 }
                 self.attr("generate_xml") = own("configuration").attr("get")(own("XML_CONFIG"), true);
                 if (truthy(self.attr("runtime").attr("args").attr("no_xml_report"))) {
                     self.attr("generate_xml") = false;
                 }
                 self.attr("server") = py::none();
                 self.attr("client") = py::none();
             })
        .def("start(self)",
             [](py::object self) {
                 logger.debug("Creating instance to Reporter Server");
                 py::object server = glue::late("halvo.reporter", "ReportServer")(
                     "runtimedir"_a = self.attr("runtime").attr("directory"));
                 self.attr("server") = server;
                 server.attr("start_server")();
                 self.attr("socketpath") = server.attr("_socketpath");
                 py::object client = glue::late("halvo.reporter", "ReportClient")(
                     "socketpath"_a = self.attr("socketpath"));
                 self.attr("client") = client;
                 client.attr("connect")();
                 client.attr("enable_forked")();
             })
        .def("write_results(self)",
             [](py::object self) {
                 // The XML first: the final report also hands the client the
                 // whole tree, which takes long on a big run. Its answer says
                 // whether the journal lost records: then once more with each
                 // task's own result.
                 write_xml(self, false);
                 std::optional<py::error_already_set> failed = write_results_file(self);
                 if (told_own_results(self)) {
                     write_xml(self, false);
                     failed = write_results_file(self);
                 }
                 if (failed) {
                     throw *failed;
                 }
             })
        .def("stop(self)",
             [](py::object self) {
                 py::object client = self.attr("client");
                 // The steps after a final report that could not be written (a
                 // full disk) still run; its error is raised once they have.
                 // Files written already and unchanged since are not written again.
                 std::optional<py::error_already_set> failed = write_results_file(self);
                 write_xml(self, true);
                 client.attr("disable_forked")();
                 client.attr("close")();
                 self.attr("server").attr("stop_server")();
                 if (failed) {
                     throw *failed;
                 }
             })
        .def("details(self)",
             [](py::object self) -> py::object {
                 py::object client = self.attr("client");
                 if (client.is_none()) {
                     return py::none();
                 }
                 return glue::late("halvo.reporter", "Explorer")(client);
             })
        .def("plugin(self, plugin, obj)",
             [](py::object self, py::object plugin, py::object obj) {
                 return own("OrvPluginReporter")("parent"_a = self, "plugin"_a = plugin, "obj"_a = obj);
             })
        .def("child(self)", [](py::object self) { return own("OrvJobReporter")("parent"_a = self); });
    b.finish();
}

// ---------------------------------------------------------------- plugin and section reporters

void init_plugin_reporters(py::module_& m, const py::object& ContextReporter) {
    glue::ClassBuilder p(m, "OrvPluginReporter", py::make_tuple(ContextReporter));
    glue::ClassRef plugin_cls = p.ref();
    p.def("__init__(self, *args, plugin, obj, **kwargs)",
          [plugin_cls](py::object self, py::tuple args, py::object plugin, py::object obj, py::dict kwargs) {
              plugin_cls.super(self).attr("__init__")(*args, **kwargs);
              self.attr("plugin") = plugin;
              self.attr("obj") = obj;
              self.attr("started") = false;
          })
        .def("start(self)",
             [](py::object self) {
                 py::object plugin = self.attr("plugin");
                 py::object obj = self.attr("obj");
                 py::dict kw;
                 kw["id"] = text(plugin.attr("uid"));
                 kw["name"] = text(plugin.attr("name"));
                 kw["type"] = plugin.attr("context_type");
                 if (auto taskid = present_true(obj, "taskid")) {
                     kw["task_id"] = *taskid;
                 }
                 if (auto uid = present_true(obj, "uid")) {
                     kw["job_id"] = *uid;
                 }
                 if (auto logfile = present_true(plugin, "logfile")) {
                     kw["logfile"] = *logfile;
                 }
                 self.attr("client").attr("start_plugin")(**kw);
                 self.attr("started") = true;
             })
        .def("stop(self)",
             [](py::object self) {
                 py::dict kw;
                 // Read again: a plugin may set its log file during the stage.
                 if (auto logfile = present_true(self.attr("plugin"), "logfile")) {
                     kw["logfile"] = *logfile;
                 }
                 self.attr("client").attr("stop_plugin")(**kw);
                 self.attr("started") = false;
             })
        .def("child(self, section)", [](py::object self, py::object section) {
            return own("OrvPluginSectionReporter")(section, "parent"_a = self);
        });
    p.finish();

    glue::ClassBuilder s(m, "OrvPluginSectionReporter", py::make_tuple(ContextReporter));
    glue::ClassRef section_cls = s.ref();
    s.def("__init__(self, section, *args, **kwargs)",
          [section_cls](py::object self, py::object section, py::tuple args, py::dict kwargs) {
              section_cls.super(self).attr("__init__")(*args, **kwargs);
              self.attr("section") = section;
          })
        .def("start(self)",
             [](py::object self) {
                 py::object section = self.attr("section");
                 py::dict kw;
                 kw["id"] = text(section.attr("uid"));
                 py::object source = section.attr("source");
                 kw["xref"] = py::dict("file"_a = source.attr("name"), "line"_a = source.attr("location"));
                 kw["type"] = py::type::of(section).attr("__name__");
                 if (auto name = present_true(section, "name")) {
                     kw["name"] = text(*name);
                 }
                 if (auto description = present_true(section, "description")) {
                     kw["description"] = text(*description);
                 }
                 // Kept on the reporter, so sections started below it inherit it.
                 if (auto logfile = present_true(section, "logfile")) {
                     self.attr("logfile") = *logfile;
                 }
                 if (auto logfile = present_true(self, "logfile")) {
                     kw["logfile"] = *logfile;
                 }
                 self.attr("client").attr("start_section")(**kw);
             })
        .def("stop(self, type_=None, val=None, tb=None)",
             [](py::object self, py::object, py::object, py::object) {
                 py::object section = self.attr("section");
                 py::dict kw;
                 kw["id"] = text(section.attr("uid"));
                 if (auto result = present(section, "result")) {
                     kw["result"] = *result;
                 }
                 if (auto name = present_true(section, "name")) {
                     kw["name"] = text(*name);
                 }
                 if (auto description = present_true(section, "description")) {
                     kw["description"] = text(*description);
                 }
                 self.attr("client").attr("stop_section")(**kw);
             })
        .def("child(self, section)", [](py::object self, py::object section) {
            return own("OrvPluginSectionReporter")(section, "parent"_a = self);
        });
    s.finish();
}

// ---------------------------------------------------------------- job reporter

// A process whose uid has no account entry and no login variables (common in
// containers) has no login name: the uid still says who, and the run goes on.
py::object login_name() {
    try {
        return glue::late("getpass", "getuser")();
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        return py::str(glue::late("os", "getuid")());
    }
}

void start_job(py::object self, py::object job) {
    self.attr("job") = job;
    py::object image = self.attr("image");
    py::object release = self.attr("release");
    py::object branch = self.attr("branch");
    py::object meta = self.attr("meta");
    job.attr("image") = image;
    job.attr("release") = release;
    job.attr("branch") = branch;
    job.attr("meta") = meta;
    job.attr("file_hash") = own("source_hash")(job.attr("file"));

    py::object runtime = self.attr("runtime");
    py::dict kw;
    kw["job_type"] = job.attr("job_type");
    kw["id"] = job.attr("uid");
    kw["name"] = job.attr("name");
    kw["cli"] = runtime.attr("env").attr("argv").attr("all");
    kw["jobfile"] = job.attr("file");
    kw["jobfile_hash"] = job.attr("file_hash");
    kw["halvopath"] = glue::late("sys", "prefix");
    kw["halvoversion"] = own("halvo_version");
    kw["host"] = runtime.attr("env").attr("host").attr("name");
    kw["submitter"] = self.attr("submitter");
    kw["user"] = login_name();
    kw["archivefile"] = runtime.attr("vorlith").attr("archive_file");

    py::object testbed_file = job.attr("testbed_file");
    if (truthy(testbed_file)) {
        kw["testbed"] = testbed_file;
    }
    if (truthy(image)) {
        kw["image"] = image;
    }
    if (truthy(release)) {
        kw["release"] = release;
    }
    py::object job_branch = job.attr("branch");
    if (truthy(job_branch)) {
        kw["branch"] = job_branch;
    }
    py::object job_meta = job.attr("meta");
    if (truthy(job_meta)) {
        kw["meta"] = job_meta;
    }
    py::object source_id = self.attr("source_id");
    if (truthy(source_id)) {
        kw["source_id"] = source_id;
    }
    if (truthy(own("configuration").attr("get")(own("REPORT_GIT_INFO"), true))) {
        py::object xref = own("get_git_info")(job.attr("file"), job.attr("file_hash"));
        if (truthy(xref)) {
            kw["xref"] = xref;
        }
    }
    self.attr("client").attr("start_testsuite")(**kw);
}

void stop_job(py::object self) {
    py::object job = self.attr("job");
    py::dict kw;
    kw["name"] = job.attr("name");
    kw["num_tasks"] = self.attr("runtime").attr("tasks").attr("count");
    for (const char* key : {"image", "release", "branch", "meta"}) {
        py::object value = job.attr(key);
        if (truthy(value)) {
            kw[key] = value;
        }
    }
    py::object testbed = job.attr("testbed");
    if (truthy(testbed)) {
        py::object name = testbed.attr("name");
        if (truthy(name)) {
            kw["testbed"] = name;
        }
    }
    py::object client = self.attr("client");
    try {
        client.attr("stop_testsuite")(**kw);
    } catch (py::error_already_set& e) {
        // Whatever stopped the closing record, interrupts included, the open
        // contexts are closed so the report stays whole.
        logger.log(40, "Problem stopping testsuite... Stopping all contexts.", glue::exc_triple(e));
        client.attr("stop_open_contexts")();
    }
    self.attr("job") = py::none();
    // What a rerun needs comes first at the end of a job, before the job reads
    // the whole tree back: the result files, small and quick at any size. One
    // that cannot be written is said, with its cause, at the component's stop.
    py::object write = glue::attr_or(self.attr("parent"), "write_results", py::none());
    if (!write.is_none()) {
        quietly([&] { write(); });
    }
}

void init_job_reporter(py::module_& m, const py::object& ContextReporter) {
    glue::ClassBuilder b(m, "OrvJobReporter", py::make_tuple(ContextReporter));
    b.def("start(self, job)", start_job)
        .def("stop(self)", stop_job)
        .def("child(self)", [](py::object) { return py::none(); });
    b.finish();
}

}  // namespace

PYBIND11_MODULE(orv, m) {
    glue::init_module(m);
    m.attr("XML_CONFIG") = "report.xml";
    m.attr("REPORT_GIT_INFO") = "report.git_info";
    m.attr("halvo_version") = glue::import_name("halvo.info", "__version__");
    m.attr("configuration") = py::module_::import("halvo.configuration");
    m.attr("source_hash") = glue::import_name("halvo.reporter.utils", "source_hash");
    m.attr("get_git_info") = glue::import_name("halvo.reporter.utils", "get_git_info");

    py::object ContextReporter = glue::import_name("halvo.brevin.reporter.context", "ContextReporter");
    init_component(m);
    init_plugin_reporters(m, ContextReporter);
    init_job_reporter(m, ContextReporter);
}
