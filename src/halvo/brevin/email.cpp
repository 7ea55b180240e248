// E-mail reports: the mail bot that ends every job execution with the result
// mail, or with a crash mail after an ordinary exception.
#include "email.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const glue::Logger logger(brevin::email::MODULE);

using brevin::email::truthy;

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
    bool legacy = truthy(legacy_cli);
    py::object group = parser.attr("add_argument_group")("Mailing");
    py::object text = py::module_::import("builtins").attr("str");
    group.attr("add_argument")(glue::option(legacy, "no_mail"), "dest"_a = "nomail", "action"_a = "store_true",
                               "default"_a = false, "help"_a = "disable report email notifications");
    group.attr("add_argument")(legacy ? "-mailto" : "--mail-to", "dest"_a = "to_addrs", "type"_a = text,
                               "metavar"_a = "", "default"_a = py::none(),
                               "help"_a = "list of report email recipients");
    group.attr("add_argument")(glue::option(legacy, "mail_subject"), "dest"_a = "subject", "type"_a = text,
                               "metavar"_a = "", "default"_a = py::none(), "help"_a = "report email subject header");
    group.attr("add_argument")(glue::option(legacy, "mail_html"), "dest"_a = "mailhtml", "action"_a = "store_true",
                               "default"_a = false, "help"_a = "enable html format report email");
    return parser;
}

// `send(**smtp)`: the mapping is expanded the way a call does it, so a value
// that is no mapping fails here, inside the caller's guard.
void send(const py::object& message, const py::object& smtp) {
    py::dict settings;
    if (PyDict_Merge(settings.ptr(), smtp.ptr(), 1) != 0) {
        throw py::error_already_set();
    }
    message.attr("send")(**settings);
}

// Interrupts, exit requests and other non-ordinary exceptions pass without mail.
bool is_ordinary_type(const py::object& exc_type) {
    int ordinary = PyObject_IsSubclass(exc_type.ptr(), PyExc_Exception);
    if (ordinary < 0) {
        throw py::error_already_set();
    }
    return ordinary != 0;
}

void send_mail(const py::object& self, const py::object& message) {
    if (!truthy(self.attr("nomail"))) {
        // Mail is optional: a failure to send never ends the run.
        try {
            logger.info("Sending report email...");
            send(message, self.attr("smtp"));
        } catch (py::error_already_set& e) {
            if (!glue::is_ordinary(e)) {
                throw;
            }
            logger.info(
                "Missing SMTP server configuration, or failed to reach/authenticate/send mail. Result notification "
                "email failed to send.");
            logger.log(10, "SMTP Failure Cause:", glue::exc_triple(e));
        }
    }
}

// The mail of the run, or the crash mail of an exception out of the block, built and logged.
py::object build_mail(const py::object& self, const py::object& exc_type, const py::object& exc_value,
                      const py::object& exc_tb) {
    bool crashed = truthy(exc_type);
    py::object runtime = self.attr("runtime");
    py::tuple addressing = py::make_tuple(self.attr("from_addrs"), self.attr("to_addrs"), self.attr("mailhtml"),
                                          self.attr("default_domain"));
    py::object message;
    if (!crashed) {
        py::object report = runtime.attr("mail_report");
        if (truthy(self.attr("subject"))) {
            report.attr("subject") = self.attr("subject");
        }
        message = report.attr("create_email")(*addressing);
        logger.info(glue::str(message.attr("get_content")()));
    } else {
        py::dict keywords("runtime"_a = runtime, "contents"_a = py::make_tuple(exc_type, exc_value, exc_tb));
        if (truthy(self.attr("subject"))) {
            keywords["subject"] = self.attr("subject");
        }
        py::object report = glue::late(brevin::email::MODULE, "ExceptionEmailReport")(**keywords);
        message = report.attr("create_email")(*addressing);
        logger.error(glue::str(message.attr("get_content")()));
        self.attr("caught_exception") = true;
    }
    return message;
}

py::object exit_mailbot(py::object self, py::object exc_type, py::object exc_value, py::object exc_tb) {
    bool crashed = truthy(exc_type);
    if (crashed && !is_ordinary_type(exc_type)) {
        return py::bool_(false);
    }
    if (truthy(self.attr("hold_mail"))) {
        // Built and sent by send_held() once the run's files and archive are
        // written: the mail names what is there. The run reads the crash now.
        self.attr("held_mail") = py::make_tuple(exc_type, exc_value, exc_tb);
        if (crashed) {
            self.attr("caught_exception") = true;
        }
    } else {
        send_mail(self, build_mail(self, exc_type, exc_value, exc_tb));
    }
    return py::bool_(true);
}

void send_held(py::object self) {
    py::object held = self.attr("held_mail");
    if (!held.is_none()) {
        self.attr("held_mail") = py::none();
        send_mail(self, build_mail(self, held[py::int_(0)], held[py::int_(1)], held[py::int_(2)]));
    }
}

void init_mailbot(py::module_& m) {
    py::object component = glue::import_name("halvo.brevin.base", "Component");
    py::object factory = glue::import_name("halvo.datastructures", "MetaClassFactory");
    glue::ClassBuilder mailbot(m, "MailBot", py::make_tuple(component), py::dict("metaclass"_a = factory));
    glue::ClassRef cls = mailbot.ref();

    mailbot.def_classmethod("configure_parser(cls, parser, legacy_cli=True)", configure_parser)
        // The smtp default is evaluated once: one empty mapping shared by
        // every mail bot made without settings, and never changed.
        .def("__init__(self, runtime, from_addrs=None, to_addrs=None, subject=None, nomail=False, mailhtml=False, "
             "smtp={}, default_domain=None)",
             [cls](py::object self, py::object runtime, py::object from_addrs, py::object to_addrs,
                   py::object subject, py::object nomail, py::object mailhtml, py::object smtp,
                   py::object default_domain) {
                 cls.super(self).attr("__init__")(runtime);
                 // The options are read only where no argument is set.
                 auto option = [&runtime](const char* dest) {
                     return py::object(runtime.attr("args").attr(dest));
                 };
                 auto user = [&runtime] { return py::object(runtime.attr("env").attr("user")); };
                 if (truthy(subject)) {
                     self.attr("subject") = subject;
                 } else if (py::object given = option("subject"); truthy(given)) {
                     self.attr("subject") = given;
                 } else {
                     py::object key = glue::late(brevin::email::MODULE, "EMAIL_SUBJECT_CFG");
                     self.attr("subject") = glue::late("halvo.configuration", "get")(key);
                 }
                 self.attr("nomail") = truthy(nomail) ? nomail : option("nomail");
                 self.attr("mailhtml") = truthy(mailhtml) ? mailhtml : option("mailhtml");
                 self.attr("from_addrs") = truthy(from_addrs) ? from_addrs : user();
                 if (truthy(to_addrs)) {
                     self.attr("to_addrs") = to_addrs;
                 } else if (py::object given = option("to_addrs"); truthy(given)) {
                     self.attr("to_addrs") = given;
                 } else {
                     self.attr("to_addrs") = user();
                 }
                 self.attr("smtp") = smtp;
                 self.attr("default_domain") = default_domain;
                 self.attr("caught_exception") = false;
                 // Set by a caller that writes its files first: the mail is
                 // then built and sent by send_held().
                 self.attr("hold_mail") = false;
                 self.attr("held_mail") = py::none();
             })
        .def("__enter__(self)", [](py::object self) { return self; })
        .def("__exit__(self, exc_type, exc_value, exc_tb)", exit_mailbot)
        .def("send_held(self)", send_held)
        .def_property(
            "mailto", [](py::object self) { return self.attr("to_addrs"); },
            [](py::object self, py::object addresses) {
                if (!py::isinstance<py::list>(addresses)) {
                    glue::raise(PyExc_TypeError, "mailto takes a list of addresses");
                }
                // The caller's own list is completed and kept, not a copy.
                py::list list = py::reinterpret_borrow<py::list>(addresses);
                py::object user = self.attr("runtime").attr("env").attr("user");
                if (!list.contains(user)) {
                    list.append(user);
                }
                self.attr("to_addrs") = list;
            });
    mailbot.finish();
}

}  // namespace

PYBIND11_MODULE(email, m) {
    glue::init_module(m);
    m.attr("EMAIL_SUBJECT_CFG") = "email.subject";
    brevin::email::init_reports(m);
    init_mailbot(m);
}
