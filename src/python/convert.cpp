/*
 * Converts between Python objects and C++ values. The scalar and list extractors write their
 * out-parameter only on success; on failure they return false with a Python exception set. The
 * optional variants treat None, or an argument that was not passed (null), as an empty optional.
 * parse_arguments matches positional and keyword arguments against a name table and hands back
 * borrowed references, which the builder setters then feed to the extractors. Errors carry an
 * "argument 'name': " prefix, either formatted directly or added by prefix_pending_error to an
 * exception raised inside the C API. network_overrides_from is the lenient exception: it swallows
 * errors and leaves fields empty.
 */
#include "convert.hpp"

#include <cstring>

namespace quorvane::py {
namespace {

// Re-raises the pending error with "argument '{name}': " in front of its message.
void prefix_pending_error(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // PyErr_Fetch takes ownership of the pending exception and clears it, so PyObject_Str can run.
  // The three references are released at the end.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef text = PyRef::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  // If the message cannot be obtained, that second error is cleared and the original is re-raised
  // with an empty message.
  if (message == nullptr) PyErr_Clear();
  // The original exception class is kept: an OverflowError stays an OverflowError, only with the
  // argument name in front of its message.
  PyErr_Format(type != nullptr ? type : PyExc_TypeError, "argument '%s': %s", name, message != nullptr ? message : "");
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

bool type_error(const char* name, PyObject* obj, const char* target) {
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name, Py_TYPE(obj)->tp_name,
               target);
  return false;
}

}  // namespace

PyObject* new_str(const std::string& text) {
  // The "replace" handler turns invalid UTF-8 bytes into U+FFFD instead of failing.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

bool to_u64(PyObject* obj, const char* name, std::uint64_t& out) {
  // Only int instances pass, and bool is an int subclass, so True converts to 1. Floats and
  // objects that merely define __index__ are rejected.
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be interpreted as an integer", name,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // -1 cast to unsigned (2^64-1) is the C API's error value. PyErr_Occurred tells a real 2^64-1
  // apart from a failure such as a negative int.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_pending_error(name);
    return false;
  }
  out = v;
  return true;
}

bool to_bool(PyObject* obj, const char* name, bool& out) {
  if (!PyBool_Check(obj)) return type_error(name, obj, "PyBool");
  // Comparing pointers works because True and False are singletons.
  out = obj == Py_True;
  return true;
}

bool to_string(PyObject* obj, const char* name, std::string& out) {
  if (!PyUnicode_Check(obj)) return type_error(name, obj, "PyString");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    prefix_pending_error(name);
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_f64(PyObject* obj, const char* name, double& out) {
  // PyFloat_AsDouble also accepts ints and objects with __float__, so 5 becomes 5.0. Its -1.0
  // error value is checked the same way as in to_u64.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    prefix_pending_error(name);
    return false;
  }
  out = v;
  return true;
}

bool to_string_list(PyObject* obj, const char* name, std::vector<std::string>& out) {
  // A str is itself a sequence. Without this check "abc" would become ["a", "b", "c"].
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': Can't extract `str` to `Vec`", name);
    return false;
  }
  if (!PySequence_Check(obj)) return type_error(name, obj, "Sequence");
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    prefix_pending_error(name);
    return false;
  }
  std::vector<std::string> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) {
      prefix_pending_error(name);
      return false;
    }
    std::string text;
    // to_string has already prefixed its error. Any element that is not a str fails the whole
    // list, and `out` stays unchanged.
    if (!to_string(item.get(), name, text)) return false;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return true;
}

bool to_optional_u64(PyObject* obj, const char* name, std::optional<std::uint64_t>& out) {
  // The comma expression resets `out` and yields true. A null `obj` is how parse_arguments reports
  // an optional argument that was not given.
  if (obj == nullptr || obj == Py_None) return out.reset(), true;
  std::uint64_t v = 0;
  if (!to_u64(obj, name, v)) return false;
  out = v;
  return true;
}

bool to_optional_bool(PyObject* obj, const char* name, std::optional<bool>& out) {
  if (obj == nullptr || obj == Py_None) return out.reset(), true;
  bool v = false;
  if (!to_bool(obj, name, v)) return false;
  out = v;
  return true;
}

bool to_optional_string(PyObject* obj, const char* name, std::optional<std::string>& out) {
  if (obj == nullptr || obj == Py_None) return out.reset(), true;
  std::string v;
  if (!to_string(obj, name, v)) return false;
  out = std::move(v);
  return true;
}

bool to_optional_string_list(PyObject* obj, const char* name, std::optional<std::vector<std::string>>& out) {
  if (obj == nullptr || obj == Py_None) return out.reset(), true;
  std::vector<std::string> v;
  if (!to_string_list(obj, name, v)) return false;
  out = std::move(v);
  return true;
}

std::optional<std::vector<std::string>> try_string_list(PyObject* obj) {
  // Returns nullopt instead of raising: for a str or non-sequence up front, and for any bad
  // element by clearing the error.
  if (obj == nullptr || PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::nullopt;
  std::vector<std::string> out;
  if (!to_string_list(obj, "value", out)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

// `names` lists the parameters in positional order, and the first `required` of them must be
// supplied. `out` receives borrowed references, with null for anything omitted.
bool parse_arguments(const char* function, PyObject* args, PyObject* kwargs, const char* const* names,
                     std::size_t count, std::size_t required, PyObject** out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
  const Py_ssize_t positional = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<std::size_t>(positional) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", function, count,
                 positional);
    return false;
  }
  for (Py_ssize_t i = 0; i < positional; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* key_text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (key_text == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
        return false;
      }
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        // There is no break, so with duplicate names the last match would win.
        if (std::strcmp(names[i], key_text) == 0) index = i;
      }
      if (index == count) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, key_text);
        return false;
      }
      // This catches a keyword that repeats a positional argument, for example rpc_urls([...],
      // urls=[...]).
      if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, key_text);
        return false;
      }
      out[index] = value;
    }
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      // `pos` is 1-based, so the first parameter reports (pos 1).
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, names[i], i + 1);
      return false;
    }
  }
  return true;
}

// Network overrides from a dict, field by field; anything malformed is left empty.
NetworkOverrides network_overrides_from(PyObject* dict) {
  NetworkOverrides overrides;
  auto lookup = [dict](const char* key) -> PyObject* {
    PyRef k = PyRef::steal(PyUnicode_FromString(key));
    PyObject* v = k ? PyDict_GetItemWithError(dict, k.get()) : nullptr;
    // Clears lookup errors. When the key is simply absent, no error is pending, and clearing is
    // harmless.
    if (v == nullptr) PyErr_Clear();
    return v;
  };
  auto text = [](PyObject* v) -> std::optional<std::string> {
    if (v == nullptr || !PyUnicode_Check(v)) return std::nullopt;
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(v, &n);
    if (data == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(n));
  };
  overrides.native_wrapped = text(lookup("native_wrapped"));
  overrides.native_usd_aggregator = text(lookup("native_usd_aggregator"));
  overrides.stable_addresses = try_string_list(lookup("stable_addresses")).value_or(std::vector<std::string>{});
  overrides.warmup_tokens = try_string_list(lookup("warmup_tokens")).value_or(std::vector<std::string>{});
  return overrides;
}

}  // namespace quorvane::py
