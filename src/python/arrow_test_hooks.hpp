#pragma once
// Private module functions that let the Python tests build batches without a chain.
#include "py_ref.hpp"

namespace quorvane::py {

// _batch_from_rows(rows): a list of dicts keyed by column name (a missing key or
// None leaves the field absent) → pyarrow.RecordBatch.
PyObject* batch_from_rows_for_test(PyObject* module, PyObject* rows);
// _swap_event_schema() → the pyarrow.Schema every batch carries.
PyObject* swap_event_schema_for_test(PyObject* module, PyObject* unused);

}  // namespace quorvane::py
