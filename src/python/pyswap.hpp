#pragma once
// PySwap: a typed view over one swap row (in practice the dict of one batch row).
#include "py_ref.hpp"

namespace quorvane::py {

// Creates the PySwap type (once) and adds it to the module.
bool add_pyswap_type(PyObject* module);
// A new PySwap holding `data` (borrowed; the swap takes its own reference).
// Returns null with a Python error set on failure.
PyObject* make_pyswap(PyObject* data);

}  // namespace quorvane::py
