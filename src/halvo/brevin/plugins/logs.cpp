#include "glue.hpp"

PYBIND11_MODULE(logs, m) { glue::init_module(m); }
