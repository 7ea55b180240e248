#include "glue.hpp"

PYBIND11_MODULE(rerun, m) { glue::init_module(m); }
