#include "arrow_import.hpp"

#include <memory>
#include <new>

namespace quorvane::py {
namespace {

// pyarrow, imported on first use. The reference is kept for the life of the
// process; a failed import is retried on the next call.
PyObject* pyarrow_module() {
  static PyObject* module = nullptr;
  if (module == nullptr) module = PyImport_ImportModule("pyarrow");
  return module;
}

// The stream struct itself stays ours: pyarrow moves its contents out and leaves
// it released; if the import failed before that, releasing it frees the batch.
struct StreamDeleter {
  void operator()(ArrowArrayStream* stream) const {
    if (stream->release != nullptr) stream->release(stream);
    delete stream;
  }
};

std::string text_of(PyObject* obj) {
  PyRef text = PyRef::steal(obj != nullptr ? PyObject_Str(obj) : nullptr);
  Py_ssize_t size = 0;
  const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

PyObject* to_pyarrow_batch(RecordBatch batch) {
  PyObject* pyarrow = pyarrow_module();
  if (pyarrow == nullptr) return nullptr;
  std::unique_ptr<ArrowArrayStream, StreamDeleter> stream;
  try {
    stream.reset(new ArrowArrayStream(export_batch_stream(std::move(batch))));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  PyRef reader_type = PyRef::steal(PyObject_GetAttrString(pyarrow, "RecordBatchReader"));
  if (!reader_type) return nullptr;
  PyRef address = PyRef::steal(PyLong_FromVoidPtr(stream.get()));
  if (!address) return nullptr;
  PyRef reader = PyRef::steal(PyObject_CallMethod(reader_type.get(), "_import_from_c", "O", address.get()));
  if (!reader) return nullptr;
  // The reader owns the stream now; dropping it after this read frees what is
  // left of the stream, while the batch keeps its own columns.
  return PyObject_CallMethod(reader.get(), "read_next_batch", nullptr);
}

std::string take_python_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "SystemError: no Python error was set";
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  PyRef name_object = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  std::string name = name_object ? text_of(name_object.get()) : std::string();
  if (name.empty()) {
    PyErr_Clear();
    name = "Exception";
  }
  return name + ": " + text_of(value);
}

}  // namespace quorvane::py
