// The extension module: its members, in their public order.
#include <string>

#include "arrow_test_hooks.hpp"
#include "async_bridge.hpp"
#include "client.hpp"
#include "config_builder.hpp"
#include "exceptions.hpp"
#include "py_ref.hpp"
#include "pyswap.hpp"
#include "stream_functions.hpp"
#include "stream_objects.hpp"

namespace quorvane::py {
namespace {

// Raises the exception a QuorvaneError of the named kind becomes; lets the tests
// check the mapping from error values to Python exceptions directly.
PyObject* raise_error_for_test(PyObject*, PyObject* args) {
  const char* kind_text = nullptr;
  const char* message = nullptr;
  const char* cause = nullptr;
  if (!PyArg_ParseTuple(args, "ss|z:_raise_error", &kind_text, &message, &cause)) return nullptr;
  const std::string kind(kind_text);
  if (kind == "InvalidAddress") return raise(QuorvaneError::invalid_address(message));
  if (kind == "Rpc") {
    ErrorReport report(cause != nullptr ? cause : message);
    if (cause != nullptr) report = report.wrap(message);
    return raise(QuorvaneError::rpc(report));
  }
  if (kind == "Protocol") return raise(QuorvaneError::protocol(message));
  if (kind == "Config") return raise(QuorvaneError::config(message));
  if (kind == "Parsing") return raise(QuorvaneError::parsing(message));
  if (kind == "Stream") return raise(QuorvaneError::stream(message));
  PyErr_Format(PyExc_ValueError, "unknown error kind: %s", kind_text);
  return nullptr;
}

// The display text of an error of the named kind, as log lines show it.
PyObject* display_error_for_test(PyObject*, PyObject* args) {
  const char* kind_text = nullptr;
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "ss:_display_error", &kind_text, &message)) return nullptr;
  const std::string kind(kind_text);
  QuorvaneError error = QuorvaneError::stream(message);
  if (kind == "InvalidAddress") error = QuorvaneError::invalid_address(message);
  else if (kind == "Rpc") error = QuorvaneError::rpc(message);
  else if (kind == "Protocol") error = QuorvaneError::protocol(message);
  else if (kind == "Config") error = QuorvaneError::config(message);
  else if (kind == "Parsing") error = QuorvaneError::parsing(message);
  const std::string text = error.display();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Registered with atexit: results that arrive while the interpreter winds down are
// dropped instead of reaching into it.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  begin_shutdown();
  Py_RETURN_NONE;
}

PyMethodDef kExitHookDef = {"_on_interpreter_exit", on_interpreter_exit, METH_NOARGS, nullptr};

bool register_exit_hook() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(&kExitHookDef, nullptr));
  if (!hook) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(done);
}

PyMethodDef kModuleMethods[] = {
    kStreamDexSwapsDef,
    kStreamIndividualSwapsDef,
    {"_raise_error", raise_error_for_test, METH_VARARGS, nullptr},
    {"_display_error", display_error_for_test, METH_VARARGS, nullptr},
    {"_batch_from_rows", batch_from_rows_for_test, METH_O, nullptr},
    {"_swap_event_schema", swap_event_schema_for_test, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "quorvane._quorvane",
    "Python module definition",
    -1,
    kModuleMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Public names in the order the module adds them.
constexpr const char* kPublicNames[] = {
    "stream_dex_swaps", "stream_individual_swaps", "Client", "PyConfigBuilder", "QuorvaneArrowStream",
    "QuorvaneSwapStream", "PySwap",
    "QuorvaneError", "InvalidAddressError", "RpcError", "ProtocolError", "ConfigError", "ParsingError", "StreamError",
};

}  // namespace
}  // namespace quorvane::py

PyMODINIT_FUNC PyInit__quorvane() {
  using namespace quorvane::py;
  PyRef module = PyRef::steal(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  if (!register_exit_hook()) return nullptr;
  if (!add_client_type(module.get())) return nullptr;
  if (!add_config_builder_type(module.get())) return nullptr;
  if (!add_arrow_stream_type(module.get())) return nullptr;
  if (!add_swap_stream_type(module.get())) return nullptr;
  if (!add_pyswap_type(module.get())) return nullptr;
  if (!add_exception_types(module.get())) return nullptr;
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all) return nullptr;
  for (const char* name : kPublicNames) {
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return nullptr;
  }
  if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
  return module.release();
}
