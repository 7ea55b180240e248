#include "glue.hpp"

PYBIND11_MODULE(tasks, m) { glue::init_module(m); }
