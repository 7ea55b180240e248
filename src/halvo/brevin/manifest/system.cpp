// The `system` runtime: the manifest runner's own `main`, the same object.
#include "glue.hpp"

PYBIND11_MODULE(system, m) {
    glue::init_module(m);
    m.attr("main") = glue::import_name("halvo.brevin.manifest.tesmaro", "main");
}
