#pragma once
// Hands record batches to Python as pyarrow.RecordBatch objects, through the Arrow
// PyCapsule interface (pyarrow's public import of a C stream).
#include <string>

#include "py_ref.hpp"
#include "columns/arrow_batch.hpp"

namespace quorvane::py {

// Needs the interpreter lock. A new reference to the pyarrow.RecordBatch holding
// `batch`, or null with the Python error of the failed step set.
PyObject* to_pyarrow_batch(RecordBatch batch);

// Takes the pending Python error and renders it as "TypeName: message" (for
// "FFI conversion error: {}"). Needs the interpreter lock; clears the error.
std::string take_python_error_text();

}  // namespace quorvane::py
