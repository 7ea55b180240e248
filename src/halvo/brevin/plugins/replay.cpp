#include "glue.hpp"

PYBIND11_MODULE(replay, m) { glue::init_module(m); }
