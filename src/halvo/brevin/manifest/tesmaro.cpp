#include "glue.hpp"

PYBIND11_MODULE(tesmaro, m) { glue::init_module(m); }
