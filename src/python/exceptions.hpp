#pragma once
#include "error.hpp"
#include "py_ref.hpp"

namespace quorvane::py {

// The module's exception types, created once per process on first need.
PyObject* exception_type(ErrorKind kind);
PyObject* base_exception_type();

// Builds the Python exception for an error: its type's instance with the message as
// the one argument. Returns a new reference, or null with the interpreter's error set.
PyObject* to_py_err(const QuorvaneError& error);
// Sets the exception as the current error and returns null, for `return raise(...)`.
PyObject* raise(const QuorvaneError& error);

// Adds the seven types to a module in their public order.
bool add_exception_types(PyObject* module);

}  // namespace quorvane::py
