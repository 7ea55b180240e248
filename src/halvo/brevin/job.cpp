#include "glue.hpp"

PYBIND11_MODULE(job, m) { glue::init_module(m); }
