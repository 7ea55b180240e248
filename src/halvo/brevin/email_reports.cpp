// The mail reports: the run's result report, built from its sections, and the
// crash report, built from the exception that ended the job's execution.
#include <string>

#include "email.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace brevin::email {
namespace {

// The fields use str.format syntax, where a key in square brackets is written without quotes. With
// 5 tasks of which 4 passed and 1 failed, the tail reads "total: 5 (P:4, PX:0, F:1 ...)". This
// text becomes the default of the subject argument of TextEmailReport.
const char* const DEFAULT_SUBJECT =
    "Halvo Report - job: {runtime.job.name} by: {runtime.env.user}, total: {runtime.job.results[total]} "
    "(P:{runtime.job.results[passed]}, PX:{runtime.job.results[passx]}, F:{runtime.job.results[failed]} ...)";
const char* const ERROR_SUBJECT =
    "Halvo Report - job: {runtime.job.name} by: {runtime.env.user}, !!! an exception occurred !!!";
const char* const PLUGIN_ERROR_SUBJECT =
    "Halvo Report - job: {runtime.job.name} by: {runtime.env.user}, !!! exceptions occurred in Brevin plugins !!!";
// The width of the first column is itself a field, so max_len has to be supplied along with name
// and result. With max_len=8, "login" and "PASSED" give "login", three spaces, four more spaces
// and "PASSED". A name longer than max_len is not cut and pushes the result to the right.
const char* const TEST_RESULT_ROW = "{name:<{max_len}s}{result:>10s}";
// Holds no fields, so it can be used when looking up the job or the user has itself failed.
const char* const CRASH_SUBJECT = "Halvo Report - !!! an exception occurred !!!";

// The facts of the host that open both the crash text and the default section.
const std::string ENVIRONMENT_LINES =
    "Halvo Instance   : {runtime.env.prefix}\n"
    "Python Version   : {runtime.env.python.name}-{runtime.env.python.version} "
    "({runtime.env.python.architecture})\n"
    "CLI Arguments    : {runtime.env.argv.all}\n"
    "User             : {runtime.env.user}\n"
    "Host Server      : {runtime.env.host.name}\n"
    "Host OS Version  : {runtime.env.host.distro} ({runtime.env.host.architecture})";

// Joined at load time, so ENVIRONMENT_LINES has to stay defined above it: strings at namespace
// scope are initialized in the order of their definitions. The traceback enters as a value, and
// braces inside it are therefore not read as fields.
const std::string ERROR_BODY =
    "!!! an unhandled exception has interrupted execution !!!\n"
    "\n"
    "This may be caused by:\n"
    "    - keyboard interrupts (ctrl+c)\n"
    "    - job file issues\n"
    "    - unexpected exceptions from your plugins\n"
    "\n"
    "As a consequence:\n"
    "    - execution crashed and the environment may not be cleaned up\n"
    "    - PRISQ/ZEBL uploading will likely not occur\n"
    "\n"
    "Please investigate the traceback below before raising issue to halvo-support.\n"
    "\n"
    "--------------------------------------------------------------------------------\n"
    "\n" +
    ENVIRONMENT_LINES +
    "\n"
    "\n"
    "{traceback}\n";

// Depends on ENVIRONMENT_LINES being initialized first, like the crash text. The success rate must
// be a number because of its format spec: 87.5 is printed as "87.50 %".
const std::string DEFAULT_SECTION = ENVIRONMENT_LINES +
    "\n"
    "\n"
    "Job Information\n"
    "    Name         : {runtime.job.name}\n"
    "    Start time   : {runtime.job.starttime}\n"
    "    Stop time    : {runtime.job.stoptime}\n"
    "    Elapsed time : {runtime.job.elapsedtime}\n"
    "    Archive      : {runtime.archive}\n"
    "\n"
    "Total Tasks    : {runtime.tasks.count} {runtime.tasks.error_str}\n"
    "\n"
    "Overall Stats\n"
    "    Passed     : {runtime.job.results[passed]}\n"
    "    Passx      : {runtime.job.results[passx]}\n"
    "    Failed     : {runtime.job.results[failed]}\n"
    "    Aborted    : {runtime.job.results[aborted]}\n"
    "    Blocked    : {runtime.job.results[blocked]}\n"
    "    Skipped    : {runtime.job.results[skipped]}\n"
    "    Errored    : {runtime.job.results[errored]}\n"
    "\n"
    "    TOTAL      : {runtime.job.results[total]}\n"
    "\n"
    "Success Rate   : {runtime.job.results[success_rate]:.02f} %";

py::object module_attr(const char* name) { return glue::late(MODULE, name); }

// One leading underscore is enough, so both "_x" and "__class__" count as private. Numeric names
// arrive as integers, as in "{0}" or "[3]", and are let through.
bool is_private(const py::handle& name) {
    return py::isinstance<py::str>(name) && py::str(name).attr("startswith")("_").cast<bool>();
}

[[noreturn]] void refuse(PyObject* kind, const py::handle& name) {
    glue::raise(kind, "private name '" + glue::str(name) + "' is not available in mail texts");
}

// MailFormatter.get_field: str.format's own field lookup, except that a field
// reaching for a private name is refused before anything is looked up. Mail
// texts come from outside (tracebacks, device output, job files) and must not
// read the runtime's internals into a mail. A refused name fails like an
// absent one would (KeyError for names and keys, AttributeError for
// attributes), so the callers' fall-backs stay as they are.
py::object get_field(py::object self, py::object field_name, py::object args, py::object kwargs) {
    // For "runtime.job.results[total]" this gives "runtime" as the first name, then the pairs
    // (True, "job"), (True, "results") and (False, "total"). The flag tells an attribute from a
    // key or index.
    py::tuple split = py::module_::import("_string").attr("formatter_field_name_split")(field_name);
    py::object first = split[0];
    // The split returns an iterator that can be walked only once. The list lets the first loop
    // check the whole path before the second one resolves it, so "runtime.job._x" is refused
    // without even reading job, which could run property code.
    py::list steps(split[1]);
    if (is_private(first)) {
        refuse(PyExc_KeyError, first);
    }
    for (auto step : steps) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(step);
        if (is_private(pair[1])) {
            refuse(truthy(pair[0]) ? PyExc_AttributeError : PyExc_KeyError, pair[1]);
        }
    }
    // The inherited get_value takes an integer from the positional arguments and a string from the
    // named ones.
    py::object value = self.attr("get_value")(first, args, kwargs);
    for (auto step : steps) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(step);
        value = truthy(pair[0]) ? py::getattr(value, pair[1]) : py::object(value[pair[1]]);
    }
    // string.Formatter expects a pair here: the value found and the first name, which it records
    // as a used argument.
    return py::make_tuple(value, first);
}

// A mail text filled with named values only, through MailFormatter.
py::object fill(const py::object& text, const py::dict& values) {
    // No positional arguments are passed, so a field such as "{}" or "{0}" raises IndexError.
    // TextEmailReport relies on this when it formats its subject.
    return module_attr("MailFormatter")().attr("format")(text, **values);
}

py::object fill_runtime(const py::object& self, const py::object& text) {
    return fill(text, py::dict("runtime"_a = self.attr("runtime")));
}

// ABCMeta finds abstract methods by their __isabstractmethod__ flag, which a
// builtin function cannot carry; a partial of it can, and keeps its signature.
py::object abstract_method(const std::string& name) {
    py::object body = glue::function(name + "(self)", [](py::object) {}, "AbstractEmailReport");
    py::object method = py::module_::import("functools").attr("partial")(body);
    method.attr("__name__") = name;
    method.attr("__qualname__") = "AbstractEmailReport." + name;
    method = py::module_::import("abc").attr("abstractmethod")(method);
    // A partial does not reliably bind like a function when stored in a class. The instance method
    // wrapper supplies self on access through an instance and forwards attribute reads to the
    // partial, so ABCMeta still sees the abstract flag.
    PyObject* bound = PyInstanceMethod_New(method.ptr());
    if (!bound) {
        throw py::error_already_set();
    }
    // PyInstanceMethod_New returns a new reference; stealing it hands over ownership without a
    // second count, which would leak.
    return py::reinterpret_steal<py::object>(bound);
}

// Builds the signature text for both report constructors. The repr turns the subject into a quoted
// and escaped Python literal, so quotes or backslashes in it cannot break the signature.
std::string constructor(const char* subject) {
    return "__init__(self, runtime, subject=" + glue::str(py::repr(py::str(subject))) +
           ", contents=None, attachment=None)";
}

// What both reports keep; only the default of `contents` differs.
void keep_report_fields(py::object& self, py::object runtime, py::object subject, py::object contents,
                        py::object attachment) {
    self.attr("runtime") = runtime;
    self.attr("subject") = subject;
    self.attr("contents") = contents;
    self.attr("attachment") = attachment;
    // None makes the HTML body use the default template. A caller wanting another one sets this
    // attribute after construction, before create_email is called.
    self.attr("custom_template") = py::none();
}

void init_formatter(py::module_& m) {
    // Parsing, conversions and format specs stay those of string.Formatter. Fields nested inside a
    // format spec also pass through get_field, so the check on private names covers them too.
    glue::ClassBuilder formatter(m, "MailFormatter", py::make_tuple(py::module_::import("string").attr("Formatter")));
    formatter.def("get_field(self, field_name, args, kwargs)", get_field);
    formatter.finish();
}

void init_abstract(py::module_& m) {
    // Subclasses supply the texts and create_email assembles them. It also calls get_attachment,
    // which is not among the abstract methods here, so a new report class has to define that one
    // as well.
    glue::ClassBuilder report(m, "AbstractEmailReport", py::tuple(),
                              py::dict("metaclass"_a = py::module_::import("abc").attr("ABCMeta")));
    report.def("create_email(self, from_addrs, to_addrs, mailhtml, default_domain=None)", create_email)
        .def("save(self, filename)",
             [](py::object self, py::object filename) {
                 py::object file = py::module_::import("io").attr("open")(filename, "w", "encoding"_a = "utf-8");
                 // The conversion goes through __str__ to the format_content of the subclass, so
                 // the saved file holds the same plain text as the mail body.
                 glue::closing(file, [&] { file.attr("write")(py::str(self)); });
             })
        .attr("format_subject", abstract_method("format_subject"))
        .attr("format_content", abstract_method("format_content"))
        .def("__str__(self)", [](py::object self) { return self.attr("format_content")(); });
    report.finish();
}

void init_exception_report(py::module_& m) {
    glue::ClassBuilder report(m, "ExceptionEmailReport", py::make_tuple(module_attr("AbstractEmailReport")));
    report
        .def(constructor(ERROR_SUBJECT),
             [](py::object self, py::object runtime, py::object subject, py::object contents, py::object attachment) {
                 // Built inside an except clause without contents: carry the
                 // exception being handled.
                 py::object kept = truthy(contents) ? contents : py::module_::import("sys").attr("exc_info")();
                 // The contents are kept as a triple of type, value and traceback, which
                 // format_content unpacks into three arguments. Because a triple is no mapping,
                 // the HTML body adds no sections for it.
                 keep_report_fields(self, runtime, subject, kept, attachment);
             })
        .def("format_subject(self)",
             [](py::object self) -> py::object {
                 // The crash mail must not depend on the state of the job.
                 try {
                     // If the runtime has no usable job, for example when job is None, reading its
                     // name raises AttributeError and the fixed subject is returned instead.
                     // Interrupts and other non-ordinary exceptions still pass through.
                     return fill_runtime(self, self.attr("subject"));
                 } catch (py::error_already_set& e) {
                     if (!glue::is_ordinary(e)) {
                         throw;
                     }
                     return py::str(CRASH_SUBJECT);
                 }
             })
        .def("format_content(self)",
             [](py::object self) {
                 py::object filter = glue::late("halvo.brevin.utils", "filter_exception");
                 py::object traceback = filter(*self.attr("contents"));
                 return fill(module_attr("ERROR_BODY"),
                             py::dict("traceback"_a = traceback, "runtime"_a = self.attr("runtime")));
             })
        .def("get_attachment(self)", [](py::object self) { return self.attr("attachment"); });
    report.finish();
}

void init_text_report(py::module_& m) {
    glue::ClassBuilder report(m, "TextEmailReport", py::make_tuple(module_attr("AbstractEmailReport")));
    report
        .def(constructor(DEFAULT_SUBJECT),
             [](py::object self, py::object runtime, py::object subject, py::object contents, py::object attachment) {
                 // Each report gets its own copy, so a section added to one does not leak into the
                 // shared default. The HTML body compares titles with that default to find the
                 // added sections. An empty mapping counts as not given and is replaced as well.
                 py::object kept = truthy(contents) ? contents : module_attr("DEFAULT_CONTENT").attr("copy")();
                 keep_report_fields(self, runtime, subject, kept, attachment);
             })
        .def("format_subject(self)",
             [](py::object self) -> py::object {
                 try {
                     return fill_runtime(self, self.attr("subject"));
                 } catch (py::error_already_set& e) {
                     // A positional field such as "Run {0}" has no argument to fill it and ends up
                     // here; the subject is then used unfilled. Other errors, such as the KeyError
                     // of an unknown name, go on to the caller.
                     if (!e.matches(PyExc_IndexError)) {
                         throw;
                     }
                     return self.attr("subject");
                 }
             })
        .def("format_content(self)",
             [](py::object self) {
                 py::object banner = glue::late("halvo.log.utils", "banner");
                 py::list blocks;
                 for (auto item : self.attr("contents").attr("items")()) {
                     py::object title = item[py::int_(0)];
                     py::object text = item[py::int_(1)];
                     py::object filled;
                     // Section texts come from outside: one that does not
                     // format, for whatever reason, goes into the mail as it is.
                     try {
                         // A text like "{'a': 1}" parses as a field named "'a'", which raises
                         // KeyError, and so appears in the mail unchanged. The same happens to a
                         // whole section when one of its fields names something private.
                         filled = fill_runtime(self, text);
                     } catch (py::error_already_set& e) {
                         if (!glue::is_ordinary(e)) {
                             throw;
                         }
                         // The conversion also covers contents that are no strings: the number 3
                         // cannot be formatted as a template and is written as "3".
                         filled = py::str(text);
                     }
                     blocks.append(py::str("\n").attr("join")(py::make_tuple(py::str(banner(title)), filled)));
                 }
                 // Sections follow the order of the mapping, each with its banner on top and one
                 // blank line before the next.
                 return py::str("\n\n").attr("join")(blocks);
             })
        .def("get_attachment(self)", [](py::object self) { return self.attr("attachment"); });
    report.finish();
}

}  // namespace

void init_reports(py::module_& m) {
    m.attr("DEFAULT_SUBJECT") = DEFAULT_SUBJECT;
    m.attr("ERROR_SUBJECT") = ERROR_SUBJECT;
    m.attr("PLUGIN_ERROR_SUBJECT") = PLUGIN_ERROR_SUBJECT;
    m.attr("TEST_RESULT_ROW") = TEST_RESULT_ROW;
    m.attr("ERROR_BODY") = ERROR_BODY;
    py::object content = py::module_::import("halvo.datastructures").attr("OrderableDict")();
    // This title marks the section as built in: the HTML body skips titles found in
    // DEFAULT_CONTENT and inserts the others.
    content["Brevin Report"] = DEFAULT_SECTION;
    m.attr("DEFAULT_CONTENT") = content;

    init_formatter(m);
    // Must run before the two report classes are made, since both fetch AbstractEmailReport from
    // the module as their base. DEFAULT_CONTENT and MailFormatter are fetched only when a report
    // is created or formatted.
    init_abstract(m);
    init_exception_report(m);
    init_text_report(m);
}

}  // namespace brevin::email
