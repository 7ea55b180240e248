#include "glue.hpp"

PYBIND11_MODULE(pagrivel, m) { glue::init_module(m); }
