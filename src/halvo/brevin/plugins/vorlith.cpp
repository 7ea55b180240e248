#include "glue.hpp"

PYBIND11_MODULE(vorlith, m) { glue::init_module(m); }
