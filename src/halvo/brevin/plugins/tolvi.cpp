#include "glue.hpp"

PYBIND11_MODULE(tolvi, m) { glue::init_module(m); }
