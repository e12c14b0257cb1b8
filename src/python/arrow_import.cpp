/*
 * Hands a record batch to Python as a pyarrow.RecordBatch through the Arrow C stream interface,
 * and turns a pending Python error into text. The batch is exported into a heap stream, held by a
 * capsule whose destructor releases it. The capsule goes into a one-shot handle exposing
 * __arrow_c_stream__, which pyarrow's RecordBatchReader reads from.
 */
#include "arrow_import.hpp"

#include <new>
#include <utility>

namespace quorvane::py {
namespace {

// pyarrow, imported on first use. The reference is kept for the life of the
// process; a failed import is retried on the next call.
PyObject* pyarrow_module() {
  static PyObject* module = nullptr;
  // On failure module stays null and the import's Python error is left set for the caller.
  if (module == nullptr) module = PyImport_ImportModule("pyarrow");
  return module;
}

// The Arrow PyCapsule interface: a capsule named "arrow_array_stream" owns the
// struct; its destructor releases a stream nobody took and frees the struct.
void destroy_stream_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) {
    // GetPointer sets an error when the name does not match; it is cleared because a destructor
    // must not leave one pending.
    PyErr_Clear();
    return;
  }
  // A consumer that takes the stream sets release to null, so only a stream that was never
  // imported is released here.
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

// The smallest object pyarrow's public import takes: its __arrow_c_stream__ hands
// over the capsule, once.
struct StreamHandle {
  PyObject_HEAD
  PyObject* capsule;
};

PyObject* handle_arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"requested_schema", nullptr};
  PyObject* requested = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(names), &requested)) return nullptr;
  auto* handle = reinterpret_cast<StreamHandle*>(self);
  if (handle->capsule == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the batch was already taken");
    return nullptr;
  }
  // The handle's own reference passes to the caller, leaving the handle empty so any later call
  // raises.
  return std::exchange(handle->capsule, nullptr);
}

void handle_dealloc(PyObject* self) {
  // XDECREF because the capsule is null once taken. Each instance of a heap type holds a reference
  // to its type, dropped after the memory is freed.
  Py_XDECREF(reinterpret_cast<StreamHandle*>(self)->capsule);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kHandleMethods[] = {
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(handle_arrow_c_stream)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kHandleSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_methods, kHandleMethods},
    {0, nullptr},
};
PyType_Spec kHandleSpec = {"quorvane._ArrowStreamHandle", sizeof(StreamHandle), 0, Py_TPFLAGS_DEFAULT, kHandleSlots};

PyObject* make_handle(PyObject* capsule) {
  // The type is created on the first call only and reused afterwards.
  static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kHandleSpec));
  if (type == nullptr) return nullptr;
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  // The handle takes its own reference; the caller keeps the one it already had.
  reinterpret_cast<StreamHandle*>(obj)->capsule = Py_NewRef(capsule);
  return obj;
}

std::string text_of(PyObject* obj) {
  PyRef text = PyRef::steal(obj != nullptr ? PyObject_Str(obj) : nullptr);
  Py_ssize_t size = 0;
  const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (data == nullptr) {
    // A failure in str() or in UTF-8 encoding yields empty text, with no Python error left set.
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

PyObject* to_pyarrow_batch(RecordBatch batch) {
  PyObject* pyarrow = pyarrow_module();
  if (pyarrow == nullptr) return nullptr;
  ArrowArrayStream* stream = nullptr;
  try {
    stream = new ArrowArrayStream(export_batch_stream(std::move(batch)));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // Once the capsule exists it owns the stream; only when it could not be made is the stream
  // released and freed here.
  PyRef capsule = PyRef::steal(PyCapsule_New(stream, "arrow_array_stream", destroy_stream_capsule));
  if (!capsule) {
    stream->release(stream);
    delete stream;
    return nullptr;
  }
  // Each early return leaves the failing call's Python error set, and the PyRef locals drop their
  // references on every path.
  PyRef handle = PyRef::steal(make_handle(capsule.get()));
  if (!handle) return nullptr;
  PyRef reader_type = PyRef::steal(PyObject_GetAttrString(pyarrow, "RecordBatchReader"));
  if (!reader_type) return nullptr;
  PyRef reader = PyRef::steal(PyObject_CallMethod(reader_type.get(), "from_stream", "O", handle.get()));
  if (!reader) return nullptr;
  // The reader took the stream's contents; the batch keeps its own columns after
  // the reader is gone.
  return PyObject_CallMethod(reader.get(), "read_next_batch", nullptr);
}

std::string take_python_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Fetching clears the error indicator, so the error is consumed; with none set, a fixed
  // SystemError text is returned.
  if (type == nullptr) return "SystemError: no Python error was set";
  // Normalizing makes value an exception instance, so its str() is the message, as in "ValueError:
  // bad input".
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  PyRef name_object = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  std::string name = name_object ? text_of(name_object.get()) : std::string();
  if (name.empty()) {
    // Clears the error left by a failed __name__ lookup.
    PyErr_Clear();
    name = "Exception";
  }
  return name + ": " + text_of(value);
}

}  // namespace quorvane::py
