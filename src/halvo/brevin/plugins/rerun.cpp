// RerunPlugin: leaves rerun.results after every job, and lets a later run
// repeat only the tasks and testcases whose recorded results match the rerun
// condition. Matcher is the section filter the harness receives as `uids`.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "glue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const glue::Logger logger("halvo.brevin.plugins.rerun");

constexpr const char* kFileName = "rerun.results";
constexpr const char* kDocsHost = "halvo-docs.example.com";
constexpr const char* kMissing = "Rerun file: %s does not exist. Everything will run.";
constexpr const char* kUnreadable =
    "Unable to read rerun file: %s. There might be a problem with the yaml format or the archive that "
    "contains it. Everything will run.";

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object os_path(const char* name) { return py::module_::import("os.path").attr(name); }

// mapping.get(key): None when the key is absent or null.
py::object get(const py::dict& mapping, const char* key) { return mapping.attr("get")(key); }

// ---------------------------------------------------------------- options

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
    bool legacy = py::bool_(legacy_cli);
    py::object text = builtin("str");
    py::object group = parser.attr("add_argument_group")("Rerun");
    py::object exclusive = group.attr("add_mutually_exclusive_group")();
    exclusive.attr("add_argument")(glue::option(legacy, "rerun_file"), "dest"_a = "rerun_file", "type"_a = text,
                                   "action"_a = "store", "default"_a = py::none(), "metavar"_a = "FILE",
                                   "help"_a = "rerun.results file that contains the information of tasks and "
                                              "testcases");
    exclusive.attr("add_argument")(glue::option(legacy, "rerun_task"), "dest"_a = "rerun_tasks", "type"_a = text,
                                   "nargs"_a = "+", "action"_a = "append", "default"_a = py::list(),
                                   "metavar"_a = "",
                                   "help"_a = "TASKID TESTSCRIPT [TESTCASES...] Details to identify a specific "
                                              "Task to rerun. Can be used multiple times for multiple tasks.");
    group.attr("add_argument")(glue::option(legacy, "rerun_condition"), "dest"_a = "rerun_condition",
                               "type"_a = text.attr("upper"), "nargs"_a = "+", "action"_a = "store",
                               "default"_a = py::list(py::make_tuple("FAILED", "ABORTED", "BLOCKED", "SKIPPED",
                                                                     "ERRORED")),
                               "metavar"_a = "", "help"_a = "Results type list for the condition of rerun plugin.");
    return parser;
}

// ---------------------------------------------------------------- rerun file

// How the report becomes YAML with the text of the YAML package's pure safe
// dump. Texts that the dump writes plain, unquoted and unfolded (a letter,
// "_" or "/" first, then letters, digits and "_./-", no word it would read as
// a boolean or null, keys short enough to stay simple keys) are written here
// directly. Otherwise the package's C emitter writes the same text for
// printable ASCII texts and simple keys (its rules for long keys, empty keys
// and escaped double-quoted texts differ); anything else goes through the
// pure emitter.
struct EmitterChoice {
    bool plain = true;           // every text plain: written here
    bool c_emitter_same = true;  // every text printable ASCII, keys simple

    static bool plain_word(std::string_view text) {
        static const char* const words[] = {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE",
                                            "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF",
                                            "null", "Null", "NULL"};
        for (const char* word : words) {
            if (text == word) {
                return false;
            }
        }
        auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
        if (text.empty() || !(letter(text[0]) || text[0] == '/')) {
            return false;
        }
        for (char c : text) {
            if (!(letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '-')) {
                return false;
            }
        }
        return true;
    }

    void text(const py::handle& value, bool key = false) {
        if (!c_emitter_same || value.is_none()) {
            return;
        }
        if (!py::isinstance<py::str>(value)) {
            plain = c_emitter_same = false;
            return;
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                throw py::error_already_set();
            }
            // A file name in another encoding: the pure emitter escapes it, and it reads back the same.
            PyErr_Clear();
            plain = c_emitter_same = false;
            return;
        }
        if (key && (size == 0 || size > 100)) {
            plain = c_emitter_same = false;
            return;
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (data[i] < 0x20 || data[i] > 0x7E) {  // non-ASCII bytes are negative
                plain = c_emitter_same = false;
                return;
            }
        }
        plain = plain && plain_word(std::string_view(data, size));
    }
};

// The block layout of the pure safe dump, for a report of plain texts:
// keys sorted, two blanks of indent, lists at the indent of their key.
std::string plain_yaml(const py::dict& report) {
    if (py::len(report) == 0) {
        return "{}\n";
    }
    auto sorted = [](const py::handle& mapping) {
        std::vector<std::pair<std::string, py::object>> items;
        for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
            items.emplace_back(glue::str(item.first), py::reinterpret_borrow<py::object>(item.second));
        }
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return items;
    };
    auto scalar = [](const py::object& value) { return value.is_none() ? std::string("null") : glue::str(value); };
    std::string out;
    for (const auto& [id, entry] : sorted(report)) {
        out += id + ":\n";
        for (const auto& [key, value] : sorted(entry)) {
            if (py::isinstance<py::dict>(value)) {
                out += "  " + key + ":\n";
                for (const auto& [name, text] : sorted(value)) {
                    out += "    " + name + ": " + scalar(text) + "\n";
                }
            } else if (py::isinstance<py::list>(value)) {
                out += "  " + key + (py::len(value) == 0 ? ": []\n" : ":\n");
                for (auto item : value) {  // (name, result) pairs: keys in order already
                    out += "  - name: " + scalar(py::reinterpret_borrow<py::object>(item[py::int_(0)])) + "\n";
                    out += "    result: " + scalar(py::reinterpret_borrow<py::object>(item[py::int_(1)])) + "\n";
                }
            } else {
                out += "  " + key + ": " + scalar(value) + "\n";
            }
        }
    }
    return out;
}

// A section's result as the file records it: "PASSED", "FAILED", ... one
// text each for the whole file.
py::object result_text(const py::handle& section, py::dict& results) {
    py::object result = py::str(glue::field(section, "result")).attr("upper")();
    return py::reinterpret_borrow<py::object>(PyDict_SetDefault(results.ptr(), result.ptr(), result.ptr()));
}

// A testcase's entry as a (name, result) pair, made a mapping only for the
// YAML dumpers: one per testcase of the run, a dict takes four times the room.
py::tuple testcase_entry(py::object name, const py::handle& section, EmitterChoice& choice, py::dict& results) {
    py::object result = result_text(section, results);
    choice.text(name);
    choice.text(result);
    return py::make_tuple(name, result);
}

py::dict as_mapping(const py::handle& pair) {
    py::dict entry;
    entry["name"] = pair[py::int_(0)];
    entry["result"] = pair[py::int_(1)];
    return entry;
}

py::dict section_entry(py::object name, const py::handle& section, EmitterChoice& choice, py::dict& results) {
    return as_mapping(testcase_entry(name, section, choice, results));
}

// The report as the YAML dumpers take it: every testcase pair a mapping.
void testcases_as_mappings(py::dict& report) {
    for (auto item : report) {
        py::list testcases = item.second["testcases"];
        for (size_t i = 0; i < py::len(testcases); ++i) {
            testcases[i] = as_mapping(testcases[i]);
        }
    }
}

bool passing(const py::object& value) {
    py::object result = py::isinstance<py::dict>(value) ? py::object(value.attr("get")("result")) : value;
    return result.equal(py::str("PASSED")) || result.equal(py::str("PASSX"));
}

// Whether a recorded section of the entry did not pass: it is what a rerun repeats.
bool any_failing(const py::dict& entry) {
    for (const char* key : {"commonSetup", "commonCleanup"}) {
        if (entry.contains(key) && !passing(entry[key])) {
            return true;
        }
    }
    for (auto pair : entry["testcases"]) {
        if (!passing(py::reinterpret_borrow<py::object>(pair[py::int_(1)]))) {
            return true;
        }
    }
    return false;
}

py::dict task_entry(const py::handle& task, EmitterChoice& choice, py::dict& results) {
    py::dict entry;
    py::list testcases;
    entry["testcases"] = testcases;
    entry["testscript"] = glue::attr_or(task, "testscript", py::none());
    choice.text(entry["testscript"]);
    // Only the task's own sections: what is nested in a testcase is not recorded.
    py::str common_setup("CommonSetup"), common_cleanup("CommonCleanup"), testcase("Testcase");
    for (auto section : glue::field(task, "sections")) {
        py::object type = glue::field(section, "type");
        if (type.equal(common_setup)) {
            entry["commonSetup"] = section_entry(py::str("common_setup"), section, choice, results);
        } else if (type.equal(common_cleanup)) {
            entry["commonCleanup"] = section_entry(py::str("common_cleanup"), section, choice, results);
        } else if (type.equal(testcase)) {
            testcases.append(testcase_entry(glue::field(section, "id"), section, choice, results));
        }
    }
    // Where the sections do not tell the whole story (the task did not
    // finish, or recorded none, as when its script could not be loaded, or
    // the journal lost the record of the section that failed it), the task's
    // own result decides: the reader reruns the whole task on it.
    bool unfinished = !glue::attr_or(task, "reason", py::none()).is_none();
    py::object result = glue::attr_or(task, "result", py::none());
    bool unexplained = !result.is_none() && !passing(py::str(result).attr("upper")()) && !any_failing(entry);
    if (!result.is_none() && (unfinished || unexplained || py::len(glue::field(task, "sections")) == 0)) {
        entry["result"] = py::str(result).attr("upper")();
        choice.text(entry["result"]);
    }
    return entry;
}

// Tasks that share an id and a script are one key of the file: a later run
// tells them apart no better. Their testcases add up, and of their common
// sections and own results the one that did not pass is kept, so nothing
// that should run again is lost.
void merge_entry(py::dict& earlier, const py::dict& later) {
    earlier["testcases"].attr("extend")(later["testcases"]);
    for (const char* key : {"commonSetup", "commonCleanup", "result"}) {
        if (later.contains(key) && (!earlier.contains(key) || passing(earlier[key]))) {
            earlier[key] = later[key];
        }
    }
}

void post_job(py::object self, py::object job) {
    py::object path = os_path("join")(self.attr("runtime").attr("vorlith").attr("vorlith_dir"), kFileName);
    std::string text = "# rerun.results file that contains the information of each task and their\n"
                       "# testcases.\n"
                       "# Please Check the following link for more information:\n"
                       "# http://" + std::string(kDocsHost) + "/documentation/html/brevin/rerun.html\n";
    py::object tree = job.attr("details")();
    py::dict report;
    py::dict results;
    EmitterChoice choice;
    for (auto task : glue::field(tree, "tasks")) {
        py::object id = glue::field(task, "id");
        choice.text(id, true);
        py::dict entry = task_entry(task, choice, results);
        if (report.contains(id) && report[id]["testscript"].equal(entry["testscript"])) {
            py::dict earlier = report[id];
            merge_entry(earlier, entry);
        } else {
            report[id] = entry;
        }
    }
    // Safe dumping: the file must read back through safe loading, so
    // anything but plain data fails here rather than in the next run.
    py::module_ yaml = py::module_::import("yaml");
    if (choice.plain) {
        text += plain_yaml(report);
    } else if (choice.c_emitter_same && py::hasattr(yaml, "CSafeDumper")) {
        testcases_as_mappings(report);
        text += glue::str(yaml.attr("dump")(report, "Dumper"_a = yaml.attr("CSafeDumper")));
    } else {
        testcases_as_mappings(report);
        text += glue::str(yaml.attr("safe_dump")(report));
    }
    // Complete or not at all: a cut-off file would rerun the wrong tasks.
    glue::replace_file(path, py::str(text), "utf-8");
}

// ---------------------------------------------------------------- selection

// The document of the rerun file, or of the member rerun.results of a .zip
// archive (that exact name only); a document holding no value is empty.
py::object load_report(const py::str& path) {
    py::object text;
    if (py::bool_(path.attr("lower")().attr("endswith")(".zip"))) {
        py::object archive = py::module_::import("zipfile").attr("ZipFile")(path);
        glue::closing(archive, [&] {
            py::object member = archive.attr("open")(kFileName);
            glue::closing(member, [&] { text = member.attr("read")(); });
        });
    } else {
        py::object stream = builtin("open")(path, "r", "encoding"_a = "utf-8");
        glue::closing(stream, [&] { text = py::str("").attr("join")(stream.attr("readlines")()); });
    }
    // The C loader where the YAML package has it (a third of the pure one's time), the same safe schema.
    py::module_ yaml = py::module_::import("yaml");
    py::object loader = glue::attr_or(yaml, "CSafeLoader", py::object());
    py::object report = yaml.attr("load")(text, "Loader"_a = loader ? loader : py::object(yaml.attr("SafeLoader")));
    return report.is_none() ? py::dict() : report;
}

py::object read_report(const py::str& path) {
    try {
        return load_report(path);
    } catch (py::error_already_set& e) {
        if (!glue::is_ordinary(e)) {
            throw;
        }
        bool exists = py::bool_(os_path("isfile")(path));
        logger.warning(glue::percent(exists ? kUnreadable : kMissing, path));
        return py::dict();
    }
}

// A hand-written file may hold anything: name what is wrong with it.
py::dict as_mapping(const py::object& value, const std::string& what) {
    if (!py::isinstance<py::dict>(value)) {
        glue::raise(PyExc_TypeError, "Rerun file: " + what + " must be a mapping, not " +
                                         glue::str(py::type::of(value).attr("__name__")));
    }
    return py::reinterpret_borrow<py::dict>(value);
}

py::dict whole_task(const py::object& testscript) {
    py::dict entry;
    entry["testscript"] = testscript;
    return entry;
}

py::dict some_sections(py::list sections, const py::object& testscript) {
    sections.append("common_setup");
    sections.append("common_cleanup");
    py::dict entry;
    entry["sections"] = sections;
    entry["testscript"] = testscript;
    return entry;
}

py::dict select_from_report(const py::object& document, const py::list& condition) {
    py::dict report = as_mapping(document, "the document");
    py::dict selection;
    for (auto item : report) {
        py::object taskid = py::reinterpret_borrow<py::object>(item.first);
        if (taskid.equal(py::str("order"))) {
            continue;
        }
        std::string where = "the entry of task " + glue::str(py::repr(taskid));
        py::dict entry = as_mapping(py::reinterpret_borrow<py::object>(item.second), where);
        py::object testscript = get(entry, "testscript");
        py::object testcases = get(entry, "testcases");
        py::object setup = get(entry, "commonSetup");
        if (testscript.is_none()) {
            glue::raise(PyExc_KeyError, glue::percent("%s does not contain 'testscript'.", taskid));
        }
        if (testcases.is_none() && setup.is_none()) {
            selection[taskid] = whole_task(testscript);
            continue;
        }
        if (condition.contains(get(entry, "result"))) {
            selection[taskid] = whole_task(testscript);
            continue;
        }
        if (!setup.is_none() && condition.contains(get(as_mapping(setup, "commonSetup of " + where), "result"))) {
            selection[taskid] = whole_task(testscript);
            continue;
        }
        py::list names;
        if (!testcases.is_none()) {
            if (!py::isinstance<py::list>(testcases)) {
                glue::raise(PyExc_TypeError, "Rerun file: testcases of " + where + " must be a list");
            }
            for (auto value : testcases) {
                py::dict testcase = as_mapping(py::reinterpret_borrow<py::object>(value), "a testcase of " + where);
                bool chosen = !testcase.contains("result") || condition.contains(testcase["result"]);
                if (chosen && testcase.contains("name")) {
                    names.append(testcase["name"]);
                }
            }
        }
        if (py::len(names) > 0) {
            selection[taskid] = some_sections(names, testscript);
        }
    }
    return selection;
}

py::dict select_from_tasks(const py::list& arg_tasks) {
    py::dict selection;
    for (auto value : arg_tasks) {
        py::list items = py::list(py::reinterpret_borrow<py::object>(value));
        if (py::len(items) < 2) {
            logger.warning("Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT [OPTIONAL SECTIONS...] - "
                           "instead found:");
            logger.warning(py::str(" ").attr("join")(items).cast<std::string>());
            logger.warning("These arguments will not be parsed.");
            continue;
        }
        py::object testscript = items[1];
        if (py::len(items) > 2) {
            py::list sections;
            for (std::size_t i = 2; i < py::len(items); ++i) {
                sections.append(items[i]);
            }
            selection[items[0]] = some_sections(sections, testscript);
        } else {
            selection[items[0]] = whole_task(testscript);
        }
    }
    return selection;
}

void pre_job(py::object self, py::object job) {
    py::object args = self.attr("runtime").attr("args");

    // One value may hold several names separated by blanks; a comma is no separator.
    py::list condition;
    self.attr("condition") = condition;
    for (auto item : args.attr("rerun_condition")) {
        if (py::isinstance<py::str>(item)) {
            for (auto piece : item.attr("split")()) {
                condition.append(piece);
            }
        }
    }
    if (condition.contains("PASSED")) {
        glue::raise(PyExc_ValueError, "\"PASSED\" is not an allowed result type for Rerun Plugin.");
    }
    job.attr("rerun_condition") = condition;

    py::object file = args.attr("rerun_file");
    py::object arg_tasks = args.attr("rerun_tasks");
    self.attr("file") = file;
    self.attr("arg_tasks") = arg_tasks;
    self.attr("dict") = py::dict();

    py::dict selection;
    if (py::isinstance<py::str>(file) && py::len(file) > 0) {
        selection = select_from_report(read_report(file), condition);
    } else if (py::isinstance<py::list>(arg_tasks) && py::len(arg_tasks) > 0) {
        selection = select_from_tasks(arg_tasks);
    }
    self.attr("dict") = selection;
    if (py::len(selection) > 0) {
        self.attr("runtime").attr("job").attr("rerun_dict") = selection;
    }
}

void pre_task(py::object self, py::object task) {
    // Without a pre-job stage there is nothing to select from.
    py::object selection = glue::attr_or(self, "dict", py::dict());
    py::object taskid = task.attr("taskid");
    py::object testscript = task.attr("testscript");
    for (auto key : selection) {
        if (!taskid.equal(py::reinterpret_borrow<py::object>(key))) {
            continue;
        }
        py::object entry = selection[key];
        py::object recorded = entry["testscript"];
        if (!recorded.equal(testscript)) {
            continue;
        }
        if (entry.contains("sections")) {
            py::object kwargs = task.attr("kwargs");
            kwargs["uids"] = glue::late("halvo.brevin.plugins.rerun", "Matcher")(entry["sections"]);
            kwargs["groups"] = py::none();
        }
        return;
    }
}

}  // namespace

PYBIND11_MODULE(rerun, m) {
    glue::init_module(m);
    py::object BasePlugin = glue::import_name("halvo.brevin.plugins.bases", "BasePlugin");

    glue::ClassBuilder matcher(m, "Matcher", py::make_tuple());
    matcher
        .def("__init__(self, args)", [](py::object self, py::object args) { self.attr("args") = py::set(args); })
        .def("__call__(self, *args)",
             [](py::object self, py::tuple args) {
                 py::object admitted = self.attr("args");
                 bool found = false;
                 for (auto value : args) {
                     found = admitted.contains(value) || found;
                 }
                 return found;
             })
        .def("__repr__(self)", [](py::object self) { return glue::percent("Matcher(%s)", self.attr("args")); });
    matcher.finish();

    glue::ClassBuilder plugin(m, "RerunPlugin", py::make_tuple(BasePlugin));
    plugin.def_classmethod("configure_parser(cls, parser, legacy_cli=True)", configure_parser)
        .def("pre_job(self, job)", pre_job)
        .def("pre_task(self, task)", pre_task)
        .def("post_job(self, job)", post_job);
    plugin.finish();
}
