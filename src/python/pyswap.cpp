// PySwap: wraps any object (normally a row dict) and reads typed fields out of it.
#include "pyswap.hpp"

#include <string>

#include "convert.hpp"

namespace quorvane::py {
namespace {

struct SwapObject {
  PyObject_HEAD
  PyObject* data;
};

PyTypeObject* g_swap_type = nullptr;

// tp_clear may have emptied the slot while the object is still reachable; it then
// behaves as a view over None rather than dereferencing null.
PyObject* data_of(PyObject* self) {
  PyObject* data = reinterpret_cast<SwapObject*>(self)->data;
  return data != nullptr ? data : Py_None;
}

PyCFunction keywords_method(PyCFunctionWithKeywords f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// data[key] for a key given as text; a new reference or null with the lookup's error.
PyObject* lookup(PyObject* self, const char* key) {
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return nullptr;
  return PyObject_GetItem(data_of(self), name.get());
}

// A str key, re-made as an exact str so a str subclass cannot change how it hashes.
PyObject* text_key(PyObject* key) {
  std::string text;
  if (!to_string(key, "key", text)) return nullptr;
  return new_str(text);
}

// ---- value conversions of the typed accessors ----------------------------

PyObject* required_u64(PyObject* value) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return nullptr;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  return PyLong_FromUnsignedLongLong(v);
}

PyObject* required_str(PyObject* value) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(value)->tp_name);
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return nullptr;
  return PyUnicode_FromStringAndSize(data, size);
}

// The optional fields are lenient: a value that does not convert reads as None.
PyObject* none_on_failure(PyObject* result) {
  if (result != nullptr) return result;
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyObject* optional_i64(PyObject* value) {
  if (value == Py_None) Py_RETURN_NONE;
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return none_on_failure(nullptr);
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return none_on_failure(nullptr);
  return PyLong_FromLongLong(v);
}

PyObject* optional_str(PyObject* value) {
  if (value == Py_None || !PyUnicode_Check(value)) Py_RETURN_NONE;
  return none_on_failure(required_str(value));
}

PyObject* optional_f64(PyObject* value) {
  if (value == Py_None) Py_RETURN_NONE;
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return none_on_failure(nullptr);
  return PyFloat_FromDouble(v);
}

// Looks the key up (a missing key always raises) and converts what it finds.
PyObject* read_field(PyObject* self, const char* key, PyObject* (*convert)(PyObject*)) {
  PyRef value = PyRef::steal(lookup(self, key));
  if (!value) return nullptr;
  return convert(value.get());
}

// ---- methods and slots ---------------------------------------------------

PyObject* swap_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"obj"};
  PyObject* a[1];
  if (!parse_arguments("PySwap", args, kwargs, names, 1, 1, a)) return nullptr;
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<SwapObject*>(obj)->data = Py_NewRef(a[0]);
  return obj;
}

int swap_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<SwapObject*>(self)->data);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int swap_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<SwapObject*>(self)->data);
  return 0;
}

void swap_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  swap_clear(self);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* swap_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"key", "default"};
  PyObject* a[2];
  if (!parse_arguments("get", args, kwargs, names, 2, 1, a)) return nullptr;
  PyRef key = PyRef::steal(text_key(a[0]));
  if (!key) return nullptr;
  PyObject* value = PyObject_GetItem(data_of(self), key.get());
  if (value != nullptr) return value;
  // Whatever the lookup raised, get() answers with the default instead.
  PyErr_Clear();
  return Py_NewRef(a[1] != nullptr ? a[1] : Py_None);
}

PyObject* swap_keys(PyObject* self, PyObject*) { return PyObject_CallMethod(data_of(self), "keys", nullptr); }

PyObject* swap_as_dict(PyObject* self, PyObject*) { return Py_NewRef(data_of(self)); }

PyObject* swap_subscript(PyObject* self, PyObject* key) {
  PyRef text = PyRef::steal(text_key(key));
  if (!text) return nullptr;
  return PyObject_GetItem(data_of(self), text.get());
}

// Normal lookup first, so methods (the typed accessors included) win over row keys;
// only an AttributeError falls through to the row, whose own error then propagates.
PyObject* swap_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return PyObject_GetItem(data_of(self), name);
}

PyObject* swap_repr(PyObject* self) { return PyUnicode_FromFormat("PySwap(%R)", data_of(self)); }

#define QUORVANE_ACCESSOR(name, convert)                                                      \
  {#name, [](PyObject* self, PyObject*) -> PyObject* { return read_field(self, #name, convert); }, \
   METH_NOARGS, #name "($self)\n--\n\n"}

PyMethodDef kSwapMethods[] = {
    {"get", keywords_method(swap_get), METH_VARARGS | METH_KEYWORDS, "get($self, key, default=None)\n--\n\n"},
    {"keys", swap_keys, METH_NOARGS, "keys($self)\n--\n\n"},
    {"as_dict", swap_as_dict, METH_NOARGS, "as_dict($self)\n--\n\n"},
    QUORVANE_ACCESSOR(block_number, required_u64),
    QUORVANE_ACCESSOR(tx_hash, required_str),
    QUORVANE_ACCESSOR(log_index, required_u64),
    QUORVANE_ACCESSOR(dex_protocol, required_str),
    QUORVANE_ACCESSOR(pool_address, required_str),
    QUORVANE_ACCESSOR(block_timestamp, optional_i64),
    QUORVANE_ACCESSOR(tx_from, optional_str),
    QUORVANE_ACCESSOR(tx_to, optional_str),
    QUORVANE_ACCESSOR(token_sold_symbol, optional_str),
    QUORVANE_ACCESSOR(token_bought_symbol, optional_str),
    QUORVANE_ACCESSOR(token_sold_amount, optional_f64),
    QUORVANE_ACCESSOR(token_bought_amount, optional_f64),
    {nullptr, nullptr, 0, nullptr},
};

#undef QUORVANE_ACCESSOR

PyType_Slot kSwapSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(swap_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(swap_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(swap_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(swap_clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(swap_getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(swap_repr)},
    {Py_mp_subscript, reinterpret_cast<void*>(swap_subscript)},
    {Py_tp_methods, kSwapMethods},
    {Py_tp_doc, const_cast<char*>("PySwap(obj)\n--\n\nLightweight typed wrapper over a Python dict representing a swap")},
    {0, nullptr},
};

PyType_Spec kSwapSpec = {"quorvane.PySwap", sizeof(SwapObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                         kSwapSlots};

}  // namespace

bool add_pyswap_type(PyObject* module) {
  if (g_swap_type == nullptr) {
    g_swap_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSwapSpec));
    if (g_swap_type == nullptr) return false;
  }
  return PyModule_AddObjectRef(module, "PySwap", reinterpret_cast<PyObject*>(g_swap_type)) == 0;
}

PyObject* make_pyswap(PyObject* data) {
  if (g_swap_type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "PySwap is used before the module registered it");
    return nullptr;
  }
  PyObject* obj = g_swap_type->tp_alloc(g_swap_type, 0);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<SwapObject*>(obj)->data = Py_NewRef(data);
  return obj;
}

}  // namespace quorvane::py
