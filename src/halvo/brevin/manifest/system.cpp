// The `system` runtime: the manifest runner's own `main`, the same object.
#include "glue.hpp"

PYBIND11_MODULE(system, m) {
    glue::init_module(m);
    m.attr("main") = pybind11::module_::import("halvo.brevin.manifest.tesmaro").attr("main");
}
