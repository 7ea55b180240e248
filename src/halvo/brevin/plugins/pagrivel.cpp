// PagrivelPlugin: after the job, on request, one HTML page shows the job's
// results and, for every section below a task's top-level sections, that
// section's slice of its log file; optionally copied into a user directory.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <string_view>

#include "glue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "halvo.brevin.plugins.pagrivel";
const glue::Logger logger(kModule);

const char* const kVersionKeys[] = {"swversion", "hwversion", "fwversion", "tstversion"};
const char* const kNotAvailable = "Log not available: its file lies outside the run-information directory";

py::object os_path(const char* name) { return py::module_::import("os.path").attr(name); }

bool is_true(const py::handle& value) { return value.ptr() == Py_True; }

bool is_count(const py::handle& value) {
    return py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value) && value.cast<py::int_>() >= py::int_(0);
}

py::object get_overall_result(py::object summary) {
    py::module_ results = py::module_::import("halvo.results");
    py::object overall = results.attr("Passed");
    // Roll-up order is fixed; only the truth of each count matters.
    const std::pair<const char*, const char*> order[] = {
        {"failed", "Failed"}, {"errored", "Errored"}, {"aborted", "Aborted"}, {"blocked", "Blocked"}, {"skipped", "Skipped"}};
    for (const auto& [count, result] : order) {
        if (py::bool_(summary.attr(count))) {
            overall = overall + results.attr(result);
        }
    }
    return overall;
}

py::object convert_seconds_to_hhmmss(py::object seconds) {
    // Every section of a page goes through here: plain cases are formatted
    // directly. Rounding to microseconds can reach the next whole second
    // only from a fraction of 0.9999995 on; those, negative spans, bools and
    // anything but int and float take the general way.
    bool number = PyFloat_CheckExact(seconds.ptr()) || PyLong_CheckExact(seconds.ptr());
    double value = number ? PyFloat_AsDouble(seconds.ptr()) : -1.0;
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        value = -1.0;
    }
    if (value >= 0 && value < 1e12 && value - std::floor(value) < 0.999999) {
        auto whole = static_cast<long long>(std::floor(value));
        long long days = whole / 86400, rest = whole % 86400;
        char text[64];
        int n = 0;
        if (days) {
            n = std::snprintf(text, sizeof text, "%lld day%s, ", days, days == 1 ? "" : "s");
        }
        std::snprintf(text + n, sizeof text - n, "%lld:%02lld:%02lld", rest / 3600, rest / 60 % 60, rest % 60);
        return py::str(text);
    }
    py::object span = py::module_::import("datetime").attr("timedelta")("seconds"_a = seconds);
    return py::str(span).attr("split")(".")[py::int_(0)];
}

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
    py::object group = parser.attr("add_argument_group")("HTML Logging");
    group.attr("add_argument")(py::bool_(legacy_cli) ? "-pagrivel" : "--pagrivel", "dest"_a = "pagrivel",
                               "nargs"_a = "?", "metavar"_a = "DIR", "default"_a = false,
                               "help"_a = "Directory to generate HTML logs in addition to any existing log files. \n"
                                          "Note - will increase archive size due to log duplication.");
    return parser;
}

// The page is meant to be published: a record may name a file of this run
// only, never pull another file of the machine into the page.
bool inside(const py::object& directory, const py::object& path) {
    py::object root = os_path("realpath")(directory);
    return os_path("commonpath")(py::make_tuple(root, os_path("realpath")(path))).equal(root);
}

// ---------------------------------------------------------------- log slices

constexpr Py_ssize_t kChunk = 1 << 20;
// The run writes its logs in UTF-8 whatever the locale; a byte that is no
// UTF-8 (a tool's own output) shows as its escape instead of losing the page.
constexpr const char* kLogErrors = "backslashreplace";

// A section's log slice, read from its file only when the page is written:
// the page streams slices from the files, so memory stays flat in the size of
// the logs. Iterating gives the text in pieces; str() gives it whole. The
// bytes are exactly the record's range, decoded as a text-mode read would
// (UTF-8, universal newlines). `files` holds the page's open
// log files by path, one each, a few at a time.
void slice_init(py::object self, py::object files, py::object path, py::object begin, py::object size,
                py::object native) {
    self.attr("files") = files;
    // Decoded here when small, else by the codec machinery.
    self.attr("native") = native;
    self.attr("path") = path;
    self.attr("begin") = begin;
    self.attr("size") = size;
}

// At most this many log files are open at once while a page is written: a
// run may have more task logs than the process may open files.
constexpr Py_ssize_t kOpenLogs = 8;

// The file of `path` from `files`, opened there if need be; the one opened
// first is closed to make room (the page reads the logs task by task).
py::object open_log(const py::object& files, const py::object& path) {
    py::object file = files.attr("get")(path);
    if (file.is_none()) {
        while (py::len(files) >= kOpenLogs) {
            py::iterator keys = py::iter(files);
            py::object oldest = py::reinterpret_borrow<py::object>(*keys);
            files.attr("pop")(oldest).attr("close")();
        }
        file = py::module_::import("builtins").attr("open")(path, "rb");
        files[path] = file;
    }
    return file;
}

int slice_fd(const py::object& self) {
    return open_log(self.attr("files"), self.attr("path")).attr("fileno")().cast<int>();
}

// Up to `size` bytes of the slice's file from `begin` on; fewer where the file ends.
std::string read_bytes(const py::object& self, long long begin, Py_ssize_t size, int fd) {
    std::string raw(static_cast<std::size_t>(size), '\0');
    Py_ssize_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, raw.data() + got, size - got, begin + got);
        if (n < 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self.attr("path").ptr());
            throw py::error_already_set();
        }
        if (n == 0) {
            break;  // the file ends inside the range
        }
        got += n;
    }
    raw.resize(static_cast<std::size_t>(got));
    return raw;
}

// Line ends of a slice, as its text will have them: LF, CR
// LF and a lone CR each end one line. Counted on the bytes, piece by piece.
std::size_t native_line_ends(const py::object& self) {
    auto position = self.attr("begin").cast<long long>();
    auto remaining = self.attr("size").cast<Py_ssize_t>();
    std::size_t lines = 0;
    bool after_cr = false;
    int fd = slice_fd(self);
    while (remaining > 0) {
        std::string raw = read_bytes(self, position, std::min(remaining, kChunk), fd);
        if (raw.empty()) {
            break;
        }
        for (char c : raw) {
            if (c == '\n') {
                lines += after_cr ? 0 : 1;
            } else if (c == '\r') {
                ++lines;
            }
            after_cr = c == '\r';
        }
        position += static_cast<long long>(raw.size());
        remaining -= static_cast<Py_ssize_t>(raw.size());
    }
    return lines;
}

// A slice read whole here: at most one piece, from a file of the run.
bool is_small_native(const py::object& self) {
    return !self.attr("path").is_none() && py::bool_(self.attr("native")) &&
           self.attr("size").cast<Py_ssize_t>() <= kChunk;
}

// The bytes of a small native slice as a text-mode read gives them before
// decoding: CR LF and a lone CR become LF.
std::string small_slice_bytes(const py::object& self) {
    std::string raw = read_bytes(self, self.attr("begin").cast<long long>(), self.attr("size").cast<Py_ssize_t>(),
                                 slice_fd(self));
    std::size_t got = raw.size();
    std::string text;
    text.reserve(got);
    for (std::size_t i = 0; i < got; ++i) {
        if (raw[i] == '\r') {
            text += '\n';
            if (i + 1 < got && raw[i + 1] == '\n') {
                ++i;
            }
        } else {
            text += raw[i];
        }
    }
    return text;
}

// A small native slice read and decoded here as a text-mode read would.
py::object small_slice_text(const py::object& self) {
    std::string text = small_slice_bytes(self);
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), kLogErrors);
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(decoded);
}

// A slice of a file outside the run reads as a note, never as the file.
py::object slice_iter(py::object self) {
    if (self.attr("path").is_none()) {
        return py::iter(py::make_tuple(py::str(kNotAvailable)));
    }
    if (is_small_native(self)) {
        return py::iter(py::make_tuple(small_slice_text(self)));
    }
    return glue::late(kModule, "LogSliceReader")(self);
}

py::object slice_str(py::object self) { return py::str("").attr("join")(slice_iter(self)); }

py::object slice_html(py::object self) {
    return py::module_::import("markupsafe").attr("escape")(slice_str(self));
}

void reader_init(py::object self, py::object slice) {
    self.attr("slice") = slice;
    self.attr("position") = slice.attr("begin");
    self.attr("remaining") = slice.attr("size");
    py::object decoder = py::module_::import("codecs").attr("getincrementaldecoder")("utf-8")(kLogErrors);
    self.attr("decoder") = py::module_::import("io").attr("IncrementalNewlineDecoder")(decoder, true);
}

py::object reader_next(py::object self) {
    while (!self.attr("decoder").is_none()) {
        Py_ssize_t remaining = self.attr("remaining").cast<Py_ssize_t>();
        py::bytes raw("");
        if (remaining > 0) {
            // Taken anew for each piece: another slice may have closed it meanwhile.
            py::object slice = self.attr("slice");
            py::object file = open_log(slice.attr("files"), slice.attr("path"));
            file.attr("seek")(self.attr("position"));
            raw = file.attr("read")(std::min(remaining, kChunk));
        }
        Py_ssize_t got = py::len(raw);
        bool last = got == 0 || got >= remaining;  // the range or the file has ended
        self.attr("position") = py::object(self.attr("position")) + py::int_(got);
        self.attr("remaining") = py::int_(remaining - got);
        py::object text = self.attr("decoder").attr("decode")(raw, "final"_a = last);
        if (last) {
            self.attr("decoder") = py::none();
        }
        if (py::len(text) > 0 || last) {
            return text;
        }
    }
    throw py::stop_iteration();
}

// An instance of the module's slotted class `name`, its slots unset: made
// without a call of __init__, once per section of a page.
py::object without_init(const char* name) {
    py::object cls = glue::late(kModule, name);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* made = type->tp_alloc(type, 0);
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(made);
}

py::object make_slice(const py::object& files, const py::object& path, const py::object& begin,
                      const py::object& size, const py::object& native) {
    py::object slice = without_init("LogSlice");
    slice_init(slice, files, path, begin, size, native);
    return slice;
}

// Slices only with a begin and size that are counts, from files of the run.
py::object log_slice(const py::object& directory, const py::object& files, py::dict& checked,
                     const py::object& native, const py::object& section, const py::object& logs) {
    py::object begin = logs["begin"];
    py::object size = logs["size"];
    if (!is_count(begin) || !is_count(size)) {
        glue::raise(PyExc_ValueError, "Invalid log slice of section " + glue::str(glue::field(section, "fullid")) +
                                          ": begin " + glue::str(py::repr(begin)) + ", size " +
                                          glue::str(py::repr(size)));
    }
    // Joined and checked once per file of the page: its path, or None for a
    // file outside the run.
    py::object file = logs["file"];
    PyObject* known = PyDict_GetItemWithError(checked.ptr(), file.ptr());
    py::object path;
    if (known != nullptr) {
        path = py::reinterpret_borrow<py::object>(known);
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    } else {
        path = os_path("join")(directory, file);
        if (!inside(directory, path)) {
            path = py::none();
        }
        checked[file] = path;
    }
    if (path.is_none()) {
        return make_slice(files, py::none(), py::int_(0), py::int_(0), py::bool_(false));
    }
    return make_slice(files, path, begin, size, native);
}

bool contains(const py::handle& container, const char* key) {
    int found = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// A record without a size belongs to a section that never stopped (its
// task was cut off): it names no slice, so it shows none.
bool has_slice(const py::object& section, py::object& logs) {
    PyObject* record = PyDict_Check(section.ptr()) ? PyDict_GetItemString(section.ptr(), "logs") : nullptr;
    logs = record != nullptr ? py::reinterpret_borrow<py::object>(record) : glue::attr_or(section, "logs", py::object());
    return logs && !logs.is_none() && contains(logs, "size");
}

// An entry of the logs map: a mapping of the two keys "data" and "height",
// held in slots (one per section of a page: a dict takes four times the room).
py::object entry_getitem(py::object self, py::object key) {
    if (key.equal(py::str("data")) || key.equal(py::str("height"))) {
        return self.attr(key);
    }
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// Every slice is read once here for its height, and once more while the
// page is written.
py::dict collect_logs(const py::object& directory, const py::object& files, const py::object& tree) {
    py::dict logs;
    py::dict checked;  // by the records' file names
    py::str line_feed("\n");
    glue::EndDeadline deadline;
    for (auto task : glue::field(tree, "tasks")) {
        for (auto case_ : glue::field(task, "sections")) {
            deadline.check();
            py::dict metadata;
            py::object extra = glue::field(case_, "extra");
            for (const char* key : kVersionKeys) {
                if (contains(extra, key)) {
                    metadata[key] = extra[key];
                }
            }
            if (py::len(metadata) > 0) {
                case_.attr("metadata") = metadata;
            }
            for (auto child : glue::field(case_, "sections")) {
                py::object section = py::reinterpret_borrow<py::object>(child);
                py::object record;
                if (!has_slice(section, record)) {
                    continue;
                }
                py::object data = log_slice(directory, files, checked, py::bool_(true), section, record);
                std::size_t lines = 0;
                if (!data.attr("path").is_none()) {
                    lines = native_line_ends(data);
                } else {
                    for (auto piece : data) {
                        lines += piece.attr("count")(line_feed).cast<std::size_t>();
                    }
                }
                py::object fullid = glue::field(section, "fullid");
                PyObject* known = PyDict_GetItemWithError(logs.ptr(), fullid.ptr());
                if (known == nullptr && PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                // A later section of the same full id takes the entry over.
                py::object entry =
                    known != nullptr ? py::reinterpret_borrow<py::object>(known) : without_init("LogEntry");
                entry.attr("data") = data;
                entry.attr("height") = py::int_((lines + 2) * 14);
                logs[fullid] = entry;
            }
        }
    }
    return logs;
}

// ---------------------------------------------------------------- case markup

// A task's cases as page markup, in pieces of about this size: one template
// expression per piece instead of about fifteen per section.
constexpr std::size_t kPiece = 1 << 16;
constexpr std::size_t kCasePiece = 1 << 20;

// What the template's item lookup gives: obj[key], else the attribute, else
// null (the template's undefined, shown as nothing).
py::object lookup(const py::handle& obj, const py::handle& key) {
    PyObject* value = PyObject_GetItem(obj.ptr(), key.ptr());
    if (value != nullptr) {
        return py::reinterpret_steal<py::object>(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_LookupError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    if (!PyUnicode_Check(key.ptr())) {
        return py::object();
    }
    return glue::attr_or(obj, glue::str(key).c_str(), py::object());
}

// The UTF-8 bytes of a text, held by the text itself.
std::string_view utf8_of(const py::handle& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return {data, static_cast<std::size_t>(size)};
}

// & < > ' " escaped in UTF-8 text as markupsafe escapes them: in UTF-8 these
// characters are those bytes alone.
void append_escaped_bytes(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&#39;"; break;
            case '"': out += "&#34;"; break;
            default: out += c;
        }
    }
}

// The text of a value as the template's autoescape shows it: markup as it
// is, anything else as its text with & < > ' " escaped; nothing for undefined.
void append_escaped(std::string& out, const py::handle& value) {
    if (!value) {
        return;
    }
    if (!PyUnicode_CheckExact(value.ptr())) {
        py::object html = glue::attr_or(value, "__html__", py::object());
        if (html) {
            out.append(utf8_of(py::str(html())));
            return;
        }
    }
    py::str text = PyUnicode_CheckExact(value.ptr()) ? py::reinterpret_borrow<py::str>(value) : py::str(value);
    append_escaped_bytes(out, utf8_of(text));
}

struct MarkupKeys {
    py::str name{"name"}, result{"result"}, runtime{"runtime"}, metadata{"metadata"}, sections{"sections"},
        fullid{"fullid"}, height{"height"}, data{"data"};
};

// Name, result and runtime of a case or section, up to its closing tag.
void append_heading(std::string& out, const MarkupKeys& keys, const py::handle& node, const char* close) {
    append_escaped(out, lookup(node, keys.name));
    out += " <span class=\"result-";
    py::object result = lookup(node, keys.result);
    append_escaped(out, result);
    out += "\">";
    append_escaped(out, result);
    out += "</span>";
    py::object runtime = lookup(node, keys.runtime);
    if (!runtime.is_none()) {
        out += " (";
        append_escaped(out, convert_seconds_to_hhmmss(runtime ? runtime : py::none()));
        out += ")";
    }
    out += close;
}

// Where the markup of the task's cases has come to: the case whose child
// sections are being written, and the slice being streamed, if any.
struct CaseMarkupState {
    MarkupKeys keys;
    py::object cases, logs, sections, slice;
    py::object slice_type = glue::late(kModule, "LogSlice");
    py::object entry_type = glue::late(kModule, "LogEntry");
    bool in_script = false, block_open = false;
    glue::EndDeadline deadline;
};

CaseMarkupState& markup_state(const py::object& self) {
    return *static_cast<CaseMarkupState*>(py::capsule(self.attr("state")).get_pointer());
}

void case_markup_init(py::object self, py::object cases, py::object logs, py::object in_script) {
    auto* state = new CaseMarkupState;
    py::capsule holder(state, [](void* p) { delete static_cast<CaseMarkupState*>(p); });
    state->cases = cases ? py::iter(cases) : py::iter(py::tuple());
    state->logs = logs;
    state->in_script = py::bool_(in_script);
    self.attr("state") = holder;
}

void append_case_start(std::string& out, const MarkupKeys& keys, const py::handle& case_) {
    out += "\n<div class=\"case\"><h3>";
    append_heading(out, keys, case_, "</h3>");
    py::object metadata = lookup(case_, keys.metadata);
    if (metadata && py::bool_(metadata)) {
        out += "\n<table class=\"metadata\">\n    ";
        for (auto key : metadata) {
            out += "<tr><th>";
            append_escaped(out, key);
            out += "</th><td>";
            append_escaped(out, lookup(metadata, key));
            out += "</td></tr>";
        }
        out += "\n</table>";
    }
}

// A child section up to its slice; gives the slice's pieces when it shows one.
py::object append_section_start(std::string& out, const CaseMarkupState& state, const py::handle& section) {
    out += "\n<details class=\"section\"><summary>";
    append_heading(out, state.keys, section, "</summary>");
    py::object fullid = lookup(section, state.keys.fullid);
    if (!fullid || !state.logs.contains(fullid)) {
        out += "</details>";
        return py::object();
    }
    py::object log = state.logs[fullid];
    bool own = Py_TYPE(log.ptr()) == reinterpret_cast<PyTypeObject*>(state.entry_type.ptr());
    out += "\n<pre class=\"log\" style=\"height: ";
    append_escaped(out, own ? log.attr("height") : lookup(log, state.keys.height));
    out += "px\">";
    py::object data = own ? log.attr("data") : lookup(log, state.keys.data);
    if (data && Py_TYPE(data.ptr()) == reinterpret_cast<PyTypeObject*>(state.slice_type.ptr()) &&
        is_small_native(data)) {
        // Escaped from its bytes; the piece it ends up in is decoded strictly.
        append_escaped_bytes(out, small_slice_bytes(data));
        return py::iter(py::tuple());
    }
    return data ? py::iter(data) : py::iter(py::tuple());
}

py::object next_of(const py::object& iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (item == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(item);
}

// Inside a script element "</" could end it: written "<\/", which the page's
// script turns back. Escaped text has no "<" of its own.
std::string for_script(const std::string& markup) {
    std::string kept;
    kept.reserve(markup.size());
    for (std::size_t i = 0; i < markup.size(); ++i) {
        kept += markup[i];
        if (markup[i] == '<' && i + 1 < markup.size() && markup[i + 1] == '/') {
            kept += '\\';
        }
    }
    return kept;
}

py::object case_markup_next(py::object self) {
    CaseMarkupState& state = markup_state(self);
    std::string out;
    // In script blocks a piece ends between cases, so that every block is whole
    // markup; only a case of big slices ends one inside it (memory stays flat).
    while (out.size() < kPiece || (state.in_script && (state.sections || state.slice) && out.size() < kCasePiece)) {
        if (state.slice) {
            py::object piece = next_of(state.slice);
            if (piece) {
                append_escaped(out, piece);
                continue;
            }
            state.slice = py::object();
            out += "</pre></details>";
        } else if (state.sections) {
            py::object section = next_of(state.sections);
            if (section) {
                state.slice = append_section_start(out, state, section);
                continue;
            }
            state.sections = py::object();
            out += "</div>";
        } else {
            py::object case_ = next_of(state.cases);
            if (!case_) {
                break;
            }
            state.deadline.check();
            append_case_start(out, state.keys, case_);
            py::object sections = lookup(case_, state.keys.sections);
            state.sections = sections ? py::iter(sections) : py::iter(py::tuple());
        }
    }
    if (out.empty()) {
        throw py::stop_iteration();
    }
    if (state.in_script) {
        std::string block = state.block_open ? "" : "\n<script type=\"text/html\" class=\"cases\">";
        block += for_script(out);
        state.block_open = state.sections || state.slice;  // a case goes on in the next piece
        if (!state.block_open) {
            block += "</script>";
        }
        out.swap(block);
    }
    PyObject* text = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::module_::import("markupsafe").attr("Markup")(py::reinterpret_steal<py::object>(text));
}

py::object page_template() {
    py::module_ jinja2 = py::module_::import("jinja2");
    py::object loader = jinja2.attr("PackageLoader")("halvo.brevin", "templates");
    // Section names, ids and log text come from outside: escape them all.
    py::object env = jinja2.attr("Environment")("loader"_a = loader, "autoescape"_a = true);
    env.attr("filters")["runtime_formatter"] = glue::late(kModule, "convert_seconds_to_hhmmss");
    env.attr("filters")["case_markup"] = glue::late(kModule, "CaseMarkup");
    return env.attr("get_template")("log_view_template.html");
}

// The page is written as it is rendered, beside its final name, and takes
// that name only when complete: a failure leaves an earlier page untouched.
void write_page(const py::object& path, const py::object& page_template, const py::dict& page_info) {
    // The template declares UTF-8; the bytes must match it.
    glue::replace_file_with(path, "utf-8", [&](const py::object& file) {
        // Unbuffered: the cases come in pieces big enough to write one by one.
        page_template.attr("stream")(page_info).attr("dump")(file);
    });
}

void close_all(const py::dict& files) {
    for (auto item : files) {
        try {
            item.second.attr("close")();
        } catch (py::error_already_set&) {
        }
    }
}

void write_log_page(const py::object& tree, const py::object& directory,
                    const py::dict& files, const py::object& path) {
    py::dict logs = collect_logs(directory, files, tree);

    py::object summary = tree.attr("summary");
    py::dict page_info;
    page_info["testsuite"] = tree;
    page_info["logs"] = logs;
    // A report whose journal lost the job's end has no stop time: its start tells the day.
    py::object when = tree.attr("stoptime").is_none() ? py::object(tree.attr("starttime")) : tree.attr("stoptime");
    page_info["date"] = when.is_none() ? py::str("") : when.attr("date")().attr("isoformat")();
    page_info["overall_result"] = py::str(glue::late(kModule, "get_overall_result")(summary)).attr("upper")();
    page_info["total_pass"] = summary.attr("passed") + summary.attr("passx");
    page_info["total_fail"] =
        summary.attr("failed") + summary.attr("errored") + summary.attr("aborted") + summary.attr("blocked");
    write_page(path, page_template(), page_info);
}

void post_job(py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    self.attr("pagrivel") = runtime.attr("args").attr("pagrivel");
    if (self.attr("pagrivel").is_none()) {
        self.attr("pagrivel") = true;
    }
    py::object target = self.attr("pagrivel");
    if (!py::bool_(target)) {
        return;
    }
    logger.info("Generating HTML report file");

    py::object tree = job.attr("details")();
    if (!py::bool_(tree)) {
        glue::raise(PyExc_RuntimeError, "No result tree: cannot generate the HTML log page");
    }
    py::object directory = runtime.attr("directory");
    py::dict files;
    py::object join = os_path("join");
    // Of Python texts: a job name from an undecodable file name holds surrogates.
    py::object filename = py::str("TaskLog.%s.html").attr("__mod__")(job.attr("name"));
    py::object path = join(directory, filename);
    try {
        write_log_page(tree, directory, files, path);
    } catch (...) {
        close_all(files);
        throw;
    }
    close_all(files);

    if (is_true(target)) {
        return;
    }
    py::object copy_path = join(target, filename);
    py::object folder = os_path("dirname")(copy_path);
    if (!py::bool_(os_path("exists")(folder))) {
        glue::late("halvo.brevin.utils", "makedirs")(folder);
    }
    py::module_::import("shutil").attr("copyfile")(path, copy_path);
}

}  // namespace

PYBIND11_MODULE(pagrivel, m) {
    glue::init_module(m);
    py::module_::import("halvo.brevin.utils");
    py::module_::import("halvo.results");
    py::object BasePlugin = glue::import_name("halvo.brevin.plugins.bases", "BasePlugin");

    m.attr("get_overall_result") = glue::function("get_overall_result(summary)", get_overall_result);
    m.attr("convert_seconds_to_hhmmss") = glue::function("convert_seconds_to_hhmmss(seconds)", convert_seconds_to_hhmmss);

    glue::ClassBuilder slice(m, "LogSlice", py::make_tuple());
    slice.def("__init__(self, files, path, begin, size, native=False)", slice_init)
        .def("__iter__(self)", slice_iter)
        .def("__str__(self)", slice_str)
        .def("__html__(self)", slice_html)
        .attr("__slots__", py::make_tuple("files", "path", "begin", "size", "native"));  // one per section
    slice.finish();
    glue::ClassBuilder entry(m, "LogEntry", py::make_tuple(py::module_::import("collections.abc").attr("Mapping")));
    entry.def("__getitem__(self, key)", entry_getitem)
        .def("__iter__(self)", [](py::object) { return py::iter(py::make_tuple("data", "height")); })
        .def("__len__(self)", [](py::object) { return 2; })
        .attr("__slots__", py::make_tuple("data", "height"));
    entry.finish();
    glue::ClassBuilder reader(m, "LogSliceReader", py::make_tuple());
    reader.def("__init__(self, slice)", reader_init)
        .def("__iter__(self)", [](py::object self) { return self; })
        .def("__next__(self)", reader_next);
    reader.finish();

    glue::ClassBuilder markup(m, "CaseMarkup", py::make_tuple());
    markup.def("__init__(self, cases, logs, in_script=False)", case_markup_init)
        .def("__iter__(self)", [](py::object self) { return self; })
        .def("__next__(self)", case_markup_next);
    markup.finish();

    glue::ClassBuilder plugin(m, "PagrivelPlugin", py::make_tuple(BasePlugin));
    plugin.def_classmethod("configure_parser(cls, parser, legacy_cli=True)", configure_parser)
        .def("post_job(self, job)", post_job);
    plugin.finish();
}
