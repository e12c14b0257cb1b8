// The extension module: its members, in their public order.
#include <string>

#include "async_bridge.hpp"
#include "bulk_functions.hpp"
#include "client.hpp"
#include "config_builder.hpp"
#include "exceptions.hpp"
#include "py_ref.hpp"
#include "pyswap.hpp"
#include "stream_functions.hpp"
#include "stream_objects.hpp"
#ifdef QUORVANE_TEST_HOOKS
#include "test_hooks.hpp"
#endif

namespace quorvane::py {
namespace {

// Registered with atexit: results that arrive while the interpreter winds down are
// dropped instead of reaching into it.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  // Runs from atexit, so it fires before the interpreter starts tearing down modules.
  begin_shutdown();
  Py_RETURN_NONE;
}

// PyCFunction_New is given a null self, so the hook is bound to no object and takes no arguments.
PyMethodDef kExitHookDef = {"_on_interpreter_exit", on_interpreter_exit, METH_NOARGS, nullptr};

bool register_exit_hook() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(&kExitHookDef, nullptr));
  if (!hook) return false;
  // atexit.register hands back the hook when it succeeds, so only a null result, meaning the call
  // raised, counts as failure.
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(done);
}

PyMethodDef kModuleMethods[] = {
    kStreamDexSwapsDef,
    kStreamIndividualSwapsDef,
    kBulkStreamDef, kBulkStatsDef, kBulkHeadersDef, kBulkEmptyBatchDef, kBulkChainDef, kMaskUrlDef,
    kCanonicalFactoriesDef,  // private: quorvane.bulk
#ifdef QUORVANE_TEST_HOOKS
    {"_raise_error", raise_error_for_test, METH_VARARGS, nullptr},
    {"_display_error", display_error_for_test, METH_VARARGS, nullptr},
    {"_batch_from_rows", batch_from_rows_for_test, METH_O, nullptr},
    {"_swap_event_schema", swap_event_schema_for_test, METH_NOARGS, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 means the module keeps its state in process globals, as the cached type pointers in
// the other files do.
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
  // Each failing step returns null with its Python error left set; the PyRef then drops the
  // half-built module.
  if (!register_exit_hook()) return nullptr;
  if (!add_client_type(module.get())) return nullptr;
  if (!add_config_builder_type(module.get())) return nullptr;
  if (!add_arrow_stream_type(module.get())) return nullptr;
  if (!add_swap_stream_type(module.get())) return nullptr;
  if (!add_pyswap_type(module.get())) return nullptr;
  if (!add_exception_types(module.get())) return nullptr;
  // __all__ lists only kPublicNames, so the bulk helpers, the private factories and the test hooks
  // stay out of star imports even though they are module attributes.
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all) return nullptr;
  // Every name here must already be an attribute added above, or the names listed in __all__ and
  // the module's real members drift apart.
  for (const char* name : kPublicNames) {
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return nullptr;
  }
  if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
  // release hands the module's only reference to the interpreter; every earlier return drops it
  // through the PyRef instead.
  return module.release();
}
