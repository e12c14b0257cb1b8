#pragma once
// Private module functions that let the Python tests reach inside: error mapping
// and batches built without a chain. Only in builds made for the tests.
#include "py_ref.hpp"

namespace quorvane::py {

// _batch_from_rows(rows): a list of dicts keyed by column name (a missing key or
// None leaves the field absent) → pyarrow.RecordBatch.
PyObject* batch_from_rows_for_test(PyObject* module, PyObject* rows);
// _swap_event_schema() → the pyarrow.Schema every batch carries.
PyObject* swap_event_schema_for_test(PyObject* module, PyObject* unused);
// _raise_error(kind, message, cause=None): raises what an error of that kind becomes.
PyObject* raise_error_for_test(PyObject* module, PyObject* args);
// _display_error(kind, message) → the display text log lines show.
PyObject* display_error_for_test(PyObject* module, PyObject* args);

}  // namespace quorvane::py
