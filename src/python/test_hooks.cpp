/*
 * Implements the private test-only module functions: Python dict rows become SwapEvent records and
 * then a pyarrow RecordBatch, the schema is read off an empty batch, and named error kinds become
 * raised exceptions or display text. Row conversion goes through kKeys, which maps each column
 * name to a setter generated for one SwapEvent member. Each setter picks the convert overload for
 * that member's type and unwraps std::optional fields. On failure every function returns nullptr
 * with a Python exception set, and each caller stops at the first such failure.
 */
#include "test_hooks.hpp"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "arrow_import.hpp"
#include "convert.hpp"
#include "exceptions.hpp"
#include "swap_event.hpp"

namespace quorvane::py {
namespace {

bool convert(PyObject* obj, const char* name, std::uint64_t& out) { return to_u64(obj, name, out); }
bool convert(PyObject* obj, const char* name, std::string& out) { return to_string(obj, name, out); }
bool convert(PyObject* obj, const char* name, double& out) { return to_f64(obj, name, out); }

// Signed 64-bit fields go through this overload because the shared helpers seen here only cover
// u64, string and f64. It accepts only int objects, so a bool or float gets a TypeError rather
// than being coerced.
bool convert(PyObject* obj, const char* name, std::int64_t& out) {
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected int", name);
    return false;
  }
  const long long v = PyLong_AsLongLong(obj);
  // PyLong_AsLongLong returns -1 both for the value -1 and on overflow, so only a pending Python
  // error marks failure; an int beyond the signed 64-bit range fails here.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Reuses the unsigned 64-bit check and then narrows: 255 is stored, while 256 raises OverflowError
// and leaves out untouched.
bool convert(PyObject* obj, const char* name, std::uint8_t& out) {
  std::uint64_t wide = 0;
  if (!to_u64(obj, name, wide)) return false;
  if (wide > 255) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': %llu does not fit in 8 bits", name,
                 static_cast<unsigned long long>(wide));
    return false;
  }
  out = static_cast<std::uint8_t>(wide);
  return true;
}

// Plain fields convert directly; the next overload handles optional fields, so both kinds of
// member share one set of convert functions.
template <typename T>
bool assign(PyObject* obj, const char* name, T& field) {
  return convert(obj, name, field);
}

template <typename T>
bool assign(PyObject* obj, const char* name, std::optional<T>& field) {
  // The value is converted into a temporary first, so a failed conversion leaves the optional
  // field as it was.
  T value{};
  if (!convert(obj, name, value)) return false;
  field = std::move(value);
  return true;
}

using Setter = bool (*)(PyObject*, const char*, SwapEvent&);

// One instantiation per member pointer gives every table entry the same Setter signature while
// writing to a different field.
template <auto Member>
bool set(PyObject* obj, const char* name, SwapEvent& event) {
  return assign(obj, name, event.*Member);
}

struct Key {
  const char* name;
  Setter set;
};

// Lookup is a linear strcmp scan by key text. A dict key that is not listed here is rejected as an
// unknown column.
const Key kKeys[] = {
    {"block_number", &set<&SwapEvent::block_number>},
    {"block_timestamp", &set<&SwapEvent::block_timestamp>},
    {"tx_hash", &set<&SwapEvent::tx_hash>},
    {"log_index", &set<&SwapEvent::log_index>},
    {"dex_protocol", &set<&SwapEvent::dex_protocol>},
    {"pool_address", &set<&SwapEvent::pool_address>},
    {"taker", &set<&SwapEvent::taker>},
    {"recipient", &set<&SwapEvent::recipient>},
    {"token0_address", &set<&SwapEvent::token0_address>},
    {"token1_address", &set<&SwapEvent::token1_address>},
    {"token0_symbol", &set<&SwapEvent::token0_symbol>},
    {"token1_symbol", &set<&SwapEvent::token1_symbol>},
    {"token0_decimals", &set<&SwapEvent::token0_decimals>},
    {"token1_decimals", &set<&SwapEvent::token1_decimals>},
    {"token_bought_address", &set<&SwapEvent::token_bought_address>},
    {"token_sold_address", &set<&SwapEvent::token_sold_address>},
    {"token_bought_symbol", &set<&SwapEvent::token_bought_symbol>},
    {"token_sold_symbol", &set<&SwapEvent::token_sold_symbol>},
    {"token_bought_amount_raw", &set<&SwapEvent::token_bought_amount_raw>},
    {"token_sold_amount_raw", &set<&SwapEvent::token_sold_amount_raw>},
    {"token_bought_amount", &set<&SwapEvent::token_bought_amount>},
    {"token_sold_amount", &set<&SwapEvent::token_sold_amount>},
    {"tx_from", &set<&SwapEvent::tx_from>},
    {"tx_to", &set<&SwapEvent::tx_to>},
    {"gas_used", &set<&SwapEvent::gas_used>},
    {"price_weth_per_token", &set<&SwapEvent::price_weth_per_token>},
    {"value_usd", &set<&SwapEvent::value_usd>},
    {"value_usd_method", &set<&SwapEvent::value_usd_method>},
};

bool event_from_dict(PyObject* row, SwapEvent& event) {
  if (!PyDict_Check(row)) {
    PyErr_Format(PyExc_TypeError, "rows must be dicts, not '%s'", Py_TYPE(row)->tp_name);
    return false;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(row, &position, &key, &value)) {
    // Non-str keys give nullptr, and so does a str whose UTF-8 encoding fails. The second case
    // leaves its own error pending, which is cleared so that both cases raise the same TypeError.
    const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (name == nullptr) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "row keys must be str");
      return false;
    }
    const Key* match = nullptr;
    for (const Key& k : kKeys) {
      if (std::strcmp(k.name, name) == 0) match = &k;
    }
    // A misspelt key would silently become a null: refuse it.
    if (match == nullptr) {
      PyErr_Format(PyExc_KeyError, "unknown column: %s", name);
      return false;
    }
    // None is skipped, not converted, so the field keeps its default-constructed state. For an
    // optional field that means absent.
    if (value != Py_None && !match->set(value, match->name, event)) return false;
  }
  return true;
}

PyObject* to_batch_or_raise(const std::vector<SwapEvent>& events) {
  Result<RecordBatch> batch = create_batch_from_swap_events(events);
  if (!batch) {
    // Errors from building the batch surface as ValueError carrying the batch error's message.
    PyErr_SetString(PyExc_ValueError, batch.error().message().c_str());
    return nullptr;
  }
  PyObject* converted = to_pyarrow_batch(std::move(batch).value());
  if (converted == nullptr) {
    // The same wording the stream objects use for a failed hand-over.
    const std::string text = "FFI conversion error: " + take_python_error_text();
    PyErr_SetString(PyExc_ValueError, text.c_str());
  }
  return converted;
}

}  // namespace

PyObject* batch_from_rows_for_test(PyObject*, PyObject* rows) {
  // PySequence_Fast accepts any sequence, including a list, tuple or generator, and raises
  // TypeError with the given message for anything else. The PyRef owns the new reference and drops
  // it on every return path.
  PyRef sequence = PyRef::steal(PySequence_Fast(rows, "rows must be a sequence of dicts"));
  if (!sequence) return nullptr;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
  // Slots are sized up front so each row fills its own default record. A row with no keys yields a
  // record with only default fields.
  std::vector<SwapEvent> events(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!event_from_dict(PySequence_Fast_GET_ITEM(sequence.get(), i), events[static_cast<std::size_t>(i)])) {
      return nullptr;
    }
  }
  return to_batch_or_raise(events);
}

PyObject* swap_event_schema_for_test(PyObject*, PyObject*) {
  // An empty event list gives a zero-row batch, which still carries the full schema. The batch
  // reference is dropped after the new reference to its schema is taken.
  PyRef batch = PyRef::steal(to_batch_or_raise({}));
  if (!batch) return nullptr;
  return PyObject_GetAttrString(batch.get(), "schema");
}

// Raises the exception a QuorvaneError of the named kind becomes; lets the tests
// check the mapping from error values to Python exceptions directly.
PyObject* raise_error_for_test(PyObject*, PyObject* args) {
  const char* kind_text = nullptr;
  const char* message = nullptr;
  const char* cause = nullptr;
  // Kind and message are required. cause is optional, and z maps None to nullptr.
  if (!PyArg_ParseTuple(args, "ss|z:_raise_error", &kind_text, &message, &cause)) return nullptr;
  const std::string kind(kind_text);
  if (kind == "InvalidAddress") return raise(QuorvaneError::invalid_address(message));
  if (kind == "Rpc") {
    // With a cause, the report holds the cause wrapped by the message, so _raise_error("Rpc",
    // "fetch failed", "timeout") wraps "timeout" in "fetch failed". Without a cause the message
    // alone is the report.
    ErrorReport report(cause != nullptr ? cause : message);
    if (cause != nullptr) report = report.wrap(message);
    return raise(QuorvaneError::rpc(report));
  }
  if (kind == "Protocol") return raise(QuorvaneError::protocol(message));
  if (kind == "Config") return raise(QuorvaneError::config(message));
  if (kind == "Parsing") return raise(QuorvaneError::parsing(message));
  if (kind == "Stream") return raise(QuorvaneError::stream(message));
  // An unrecognised kind raises a plain ValueError, which is distinct from any mapped error.
  PyErr_Format(PyExc_ValueError, "unknown error kind: %s", kind_text);
  return nullptr;
}

// The display text of an error of the named kind, as log lines show it.
PyObject* display_error_for_test(PyObject*, PyObject* args) {
  const char* kind_text = nullptr;
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "ss:_display_error", &kind_text, &message)) return nullptr;
  const std::string kind(kind_text);
  // Starting from a stream error means "Stream" and any unrecognised kind both display as stream
  // errors. Rpc here takes the message directly and has no cause.
  QuorvaneError error = QuorvaneError::stream(message);
  if (kind == "InvalidAddress") error = QuorvaneError::invalid_address(message);
  else if (kind == "Rpc") error = QuorvaneError::rpc(message);
  else if (kind == "Protocol") error = QuorvaneError::protocol(message);
  else if (kind == "Config") error = QuorvaneError::config(message);
  else if (kind == "Parsing") error = QuorvaneError::parsing(message);
  const std::string text = error.display();
  // The length is passed explicitly, so the returned str keeps the full display text even if it
  // contains NUL bytes.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace quorvane::py
