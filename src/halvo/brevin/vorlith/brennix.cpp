#include "glue.hpp"

PYBIND11_MODULE(brennix, m) { glue::init_module(m); }
