#include "glue.hpp"

PYBIND11_MODULE(defaults, m) { glue::init_module(m); }
