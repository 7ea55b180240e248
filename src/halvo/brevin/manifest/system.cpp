#include "glue.hpp"

PYBIND11_MODULE(system, m) { glue::init_module(m); }
