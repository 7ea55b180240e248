// Building the host's message object from a report: subject, text body,
// attachments and, on request, an HTML body rendered from a Jinja2 template
// with the report's added sections inserted after the template's marker.
#include <algorithm>

#include "email.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace brevin::email {
namespace {

const glue::Logger logger(MODULE);

const char* const DEFAULT_TEMPLATE = "email_template.html";

py::object os_path() { return py::module_::import("os").attr("path"); }

// The host keeps its templates in the directory "templates" of the runner
// package, next to this module's file.
py::object templates_dir() {
    py::object here = os_path().attr("dirname")(py::module_::import(MODULE).attr("__file__"));
    return os_path().attr("join")(here, "templates");
}

py::object read_text(const py::object& path) {
    py::object file = py::module_::import("io").attr("open")(path, "r", "encoding"_a = "utf-8");
    py::object text;
    glue::closing(file, [&] { text = file.attr("read")(); });
    return text;
}

py::object choose_template(const py::object& report, const py::object& templates) {
    py::object jinja2 = py::module_::import("jinja2");
    py::object custom = glue::attr_or(report, "custom_template", py::none());
    if (!truthy(custom)) {
        py::object env = jinja2.attr("Environment")("loader"_a = jinja2.attr("FileSystemLoader")(templates));
        return env.attr("get_template")(DEFAULT_TEMPLATE);
    }
    custom = py::module_::import("os").attr("fspath")(custom);
    py::list loaders;
    loaders.append(jinja2.attr("FileSystemLoader")(os_path().attr("dirname")(custom)));
    loaders.append(jinja2.attr("FileSystemLoader")(templates));
    py::object env = jinja2.attr("Environment")("loader"_a = jinja2.attr("ChoiceLoader")(loaders));
    if (read_text(custom).contains("extends")) {
        py::object name = custom.attr("replace")("\\", "/").attr("rsplit")("/", 1)[py::int_(-1)];
        return env.attr("get_template")(name);
    }
    logger.warning("Did not find an extend tag in customtemplate.");
    return env.attr("get_template")(DEFAULT_TEMPLATE);
}

py::object escaped(const py::handle& value) { return py::module_::import("html").attr("escape")(py::str(value)); }

py::object html_body(const py::object& report) {
    py::object templates = templates_dir();
    py::str body = choose_template(report, templates).attr("render")("runtime"_a = report.attr("runtime"));
    py::object section = read_text(os_path().attr("join")(templates, "custom_section.html"));
    py::object topology = read_text(os_path().attr("join")(templates, "custom_topology.html"));

    // A crash report's contents is an exception triple: no sections to add.
    py::object contents = report.attr("contents");
    if (!py::isinstance(contents, py::module_::import("collections.abc").attr("Mapping"))) {
        return body;
    }
    py::object defaults = glue::late(MODULE, "DEFAULT_CONTENT");
    py::list added;
    for (auto item : contents.attr("items")()) {
        if (!defaults.contains(item[py::int_(0)])) {
            added.append(item);
        }
    }
    if (added.empty()) {
        return body;
    }

    py::ssize_t marker = body.attr("find")("^").cast<py::ssize_t>();
    if (marker < 0) {
        glue::raise(PyExc_ValueError, "the HTML mail template has no '^' marker for the added sections");
    }
    // Every section goes to the same place, so later ones land in front.
    py::ssize_t at = std::min<py::ssize_t>(marker + 4, py::len(body));
    py::str pieces_before = body[py::slice(0, at, 1)];
    py::str pieces_after = body[py::slice(at, static_cast<py::ssize_t>(py::len(body)), 1)];
    py::list inserted;
    for (auto item : added) {
        py::object title = item[py::int_(0)];
        py::object snippet = title.equal(py::str("Topology")) ? topology : section;
        // Titles and texts come from outside: they must not become markup.
        inserted.insert(0, snippet.attr("format")("section_title"_a = escaped(title),
                                                  "custom"_a = escaped(item[py::int_(1)])));
    }
    return py::str("").attr("join")(py::make_tuple(pieces_before, py::str("").attr("join")(inserted), pieces_after));
}

}  // namespace

py::object create_email(py::object self, py::object from_addrs, py::object to_addrs, py::object mailhtml,
                        py::object default_domain) {
    py::object html = truthy(mailhtml) ? html_body(self) : py::str("");
    py::object subject = self.attr("format_subject")();
    py::object body = self.attr("format_content")();
    py::object attachments = self.attr("get_attachment")();
    return glue::late("halvo.utils.email", "EmailMsg")(
        "from_email"_a = from_addrs, "to_email"_a = to_addrs, "subject"_a = subject, "body"_a = body,
        "attachments"_a = attachments, "html_email"_a = mailhtml, "html_body"_a = html,
        "default_domain"_a = default_domain);
}

}  // namespace brevin::email
