#include "glue.hpp"

PYBIND11_MODULE(email, m) { glue::init_module(m); }
