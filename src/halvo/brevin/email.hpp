// The halvo.brevin.email module is built from one file per concern: the mail
// bot (email.cpp), the report classes (email_reports.cpp) and the building of
// the message with its HTML body (email_message.cpp).
#pragma once

#include "glue.hpp"

namespace brevin::email {

inline constexpr const char* MODULE = "halvo.brevin.email";

// A value counts as set when Python counts it as true.
inline bool truthy(const pybind11::handle& value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw pybind11::error_already_set();
    }
    return result != 0;
}

// Adds the report constants, the mail text formatter and the report classes.
void init_reports(pybind11::module_& m);

// AbstractEmailReport.create_email: the host's message object for a report.
pybind11::object create_email(pybind11::object self, pybind11::object from_addrs, pybind11::object to_addrs,
                              pybind11::object mailhtml, pybind11::object default_domain);

}  // namespace brevin::email
