// ReplayPlugin: after the job, the first request id found in the
// environment, its back-end name and the metadata of the variable `meta`
// become extras of the report's test suite.
#include <string>

#include "glue.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "halvo.brevin.plugins.replay";
const glue::Logger logger(kModule);
constexpr int kWarning = 30;

// (metadata key, extra key), in the order the extras are sent.
const std::pair<const char*, const char*> kMetaKeys[] = {
    {"qzv_sanity", "suite_id"}, {"qzv_source_id", "source_id"}, {"instance_url", "instance_url"}};

void post_job(py::object, py::object, py::object reporter) {
    py::dict data;
    py::object environ = py::module_::import("os").attr("environ");

    // Only the first matching name counts, even when its value is empty.
    py::object env_key_name;
    for (auto key : environ) {
        if (py::str(key).attr("__contains__")("_REQUEST_ID").cast<bool>()) {
            env_key_name = py::reinterpret_borrow<py::object>(key);
            break;
        }
    }
    if (env_key_name) {
        py::object request_id = environ.attr("get")(env_key_name, py::str(""));
        if (py::bool_(request_id)) {
            py::object backend = env_key_name.attr("replace")("_REQUEST_ID", "").attr("lower")();
            data["request_id"] = request_id;
            if (py::bool_(backend)) {
                data["backend"] = backend;
            }
        }
    }

    py::object meta = environ.attr("get")("meta", py::str(""));
    if (py::bool_(meta)) {
        py::object meta_dict;
        try {
            meta_dict = glue::late(kModule, "load_dict_from_kv_string")(meta);
        } catch (py::error_already_set& e) {
            if (!glue::is_ordinary(e)) {
                throw;
            }
            // A bad `meta` sends nothing, not even the request id.
            logger.log(kWarning, "Could not load meta from " + glue::str(meta), glue::exc_triple(e));
            return;
        }
        for (const auto& [meta_key, extra_key] : kMetaKeys) {
            py::object value = meta_dict.attr("get")(meta_key);
            if (py::bool_(value)) {
                data[extra_key] = value;
            }
        }
    }

    reporter.attr("client").attr("add_testsuite_extra")(**data);
}

}  // namespace

PYBIND11_MODULE(replay, m) {
    glue::init_module(m);
    m.attr("load_dict_from_kv_string") = glue::import_name("halvo.utils.dicts", "load_dict_from_kv_string");
    py::object BasePlugin = glue::import_name("halvo.brevin.plugins.bases", "BasePlugin");

    glue::ClassBuilder plugin(m, "ReplayPlugin", py::make_tuple(BasePlugin));
    plugin.def("post_job(self, job, reporter)", post_job);
    plugin.finish();
}
