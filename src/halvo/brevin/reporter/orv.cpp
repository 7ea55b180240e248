#include "glue.hpp"

PYBIND11_MODULE(orv, m) { glue::init_module(m); }
