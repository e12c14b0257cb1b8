/*
 * Creates the module's exception hierarchy on demand and turns QuorvaneError values into raised
 * Python exceptions. The base type QuorvaneError is made on first request. Each of the six kinds
 * becomes its subclass on first request, cached in g_kinds at the index kind_index gives; kSpecs
 * uses that same index order for its names. to_py_err builds an instance of the kind's type with
 * the message, raise sets it as the current error, and add_exception_types publishes the base
 * first and then the six subclasses.
 */
#include "exceptions.hpp"

namespace quorvane::py {
namespace {

struct ExceptionSpec {
  const char* attribute;
  const char* qualified;
};

constexpr ExceptionSpec kSpecs[] = {
    {"InvalidAddressError", "quorvane.InvalidAddressError"},
    {"RpcError", "quorvane.RpcError"},
    {"ProtocolError", "quorvane.ProtocolError"},
    {"ConfigError", "quorvane.ConfigError"},
    {"ParsingError", "quorvane.ParsingError"},
    {"StreamError", "quorvane.StreamError"},
};

// Types live for the whole process; they are never released.
PyObject* g_base = nullptr;
PyObject* g_kinds[6] = {};

// Maps each kind to its slot in both kSpecs and g_kinds; a value outside the switch falls back to
// 1, the RpcError slot.
int kind_index(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidAddress: return 0;
    case ErrorKind::Rpc: return 1;
    case ErrorKind::Protocol: return 2;
    case ErrorKind::Config: return 3;
    case ErrorKind::Parsing: return 4;
    case ErrorKind::Stream: return 5;
  }
  return 1;
}

}  // namespace

PyObject* base_exception_type() {
  if (g_base == nullptr) g_base = PyErr_NewException("quorvane.QuorvaneError", PyExc_Exception, nullptr);
  return g_base;
}

PyObject* exception_type(ErrorKind kind) {
  const int i = kind_index(kind);
  if (g_kinds[i] == nullptr) {
    PyObject* base = base_exception_type();
    if (base == nullptr) return nullptr;
    // The subclass is created only after the base exists, because a null base would be passed on
    // as the parent type.
    g_kinds[i] = PyErr_NewException(kSpecs[i].qualified, base, nullptr);
  }
  return g_kinds[i];
}

PyObject* to_py_err(const QuorvaneError& error) {
  PyObject* type = exception_type(error.kind());
  if (type == nullptr) return nullptr;
  const std::string& message = error.message();
  // Invalid UTF-8 bytes in the message become replacement characters instead of failing the
  // decode.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return nullptr;
  return PyObject_CallOneArg(type, text.get());
}

PyObject* raise(const QuorvaneError& error) {
  PyObject* exc = to_py_err(error);
  if (exc != nullptr) {
    // The error is set with the instance's own type, and the exception keeps its own reference, so
    // this one is dropped.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

bool add_exception_types(PyObject* module) {
  PyObject* base = base_exception_type();
  if (base == nullptr || PyModule_AddObjectRef(module, "QuorvaneError", base) < 0) return false;
  for (int i = 0; i < 6; ++i) {
    PyObject* type = exception_type(static_cast<ErrorKind>(i));
    if (type == nullptr || PyModule_AddObjectRef(module, kSpecs[i].attribute, type) < 0) return false;
  }
  return true;
}

}  // namespace quorvane::py
