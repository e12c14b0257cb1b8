#pragma once
// PyConfigBuilder: fills a QuorvaneConfig one setter at a time and builds Clients from it.
#include "py_ref.hpp"

namespace quorvane::py {

// Creates the PyConfigBuilder type (once) and adds it to the module.
bool add_config_builder_type(PyObject* module);

}  // namespace quorvane::py
