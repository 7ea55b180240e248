#include "glue.hpp"

PYBIND11_MODULE(vantrel, m) { glue::init_module(m); }
