#include "glue.hpp"

PYBIND11_MODULE(sundrel, m) { glue::init_module(m); }
