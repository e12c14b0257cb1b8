// PyConfigBuilder: a mutable QuorvaneConfig behind setters, and build_client().
#include "config_builder.hpp"

#include <algorithm>
#include <new>

#include "client.hpp"
#include "config.hpp"
#include "convert.hpp"

namespace quorvane::py {
namespace {

// The Python object layout for PyConfigBuilder. `config` points to a heap QuorvaneConfig rather
// than being stored inline because tp_alloc hands back zero-filled memory and runs no C++
// constructor; builder_new creates the record and builder_dealloc deletes it.
struct BuilderObject {
  PyObject_HEAD
  QuorvaneConfig* config;
};

// Created on the first add_config_builder_type call and reused by later calls; this file never
// releases it.
PyTypeObject* g_builder_type = nullptr;

// Assumes `self` is a BuilderObject returned by builder_new, whose `config` is never null.
QuorvaneConfig& config_of(PyObject* self) { return *reinterpret_cast<BuilderObject*>(self)->config; }

// The method table wants a PyCFunction, but the setters take a third kwargs argument. Python
// passes that third argument only because every entry built with this also sets METH_KEYWORDS. The
// cast goes through void(*)() to convert between the two function pointer types.
PyCFunction keywords_method(PyCFunctionWithKeywords f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Parses the single argument every setter takes; `arg` is borrowed.
bool one_argument(const char* function, const char* name, PyObject* args, PyObject* kwargs, PyObject*& arg) {
  const char* const names[] = {name};
  PyObject* out[1];
  // Exactly one argument is accepted, given by position or by keyword `name`. For example, both
  // rpc_urls([...]) and rpc_urls(urls=[...]) work, while a second positional argument or any other
  // keyword raises TypeError.
  if (!parse_arguments(function, args, kwargs, names, 1, 1, out)) return false;
  arg = out[0];
  return true;
}

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Any positional or keyword argument is rejected, so a builder always starts from the defaults.
  if ((args != nullptr && PyTuple_GET_SIZE(args) > 0) || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0)) {
    PyErr_SetString(PyExc_TypeError, "PyConfigBuilder() takes no arguments");
    return nullptr;
  }
  // The PyRef owns the new object until release(), so every early return below drops it.
  PyRef obj = PyRef::steal(type->tp_alloc(type, 0));
  if (!obj) return nullptr;
  auto* builder = reinterpret_cast<BuilderObject*>(obj.get());
  builder->config = new (std::nothrow) QuorvaneConfig(QuorvaneConfig::default_config());
  // The PyRef still owns the object here, so its deallocation runs builder_dealloc. That deletes a
  // null `config` and does nothing, because tp_alloc zeroed the field.
  if (builder->config == nullptr) return PyErr_NoMemory();
  return obj.release();
}

void builder_dealloc(PyObject* self) {
  // The type is read before tp_free and decref'd after. Instances of a PyType_FromSpec heap type
  // each hold a reference to their type.
  delete reinterpret_cast<BuilderObject*>(self)->config;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- setters: convert first, then assign, so a failed conversion changes nothing ----

PyObject* set_rpc_urls(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = nullptr;
  std::vector<std::string> urls;
  // Both calls short-circuit, and the URLs are converted into a local first. A bad element
  // therefore leaves the stored list unchanged.
  if (!one_argument("rpc_urls", "urls", args, kwargs, arg) || !to_string_list(arg, "urls", urls)) return nullptr;
  config_of(self).rpc_urls = std::move(urls);
  Py_RETURN_NONE;
}

// The three plain unsigned fields share one shape.
template <std::uint64_t QuorvaneConfig::*Field>
PyObject* set_u64(const char* function, const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = nullptr;
  std::uint64_t value = 0;
  if (!one_argument(function, name, args, kwargs, arg) || !to_u64(arg, name, value)) return nullptr;
  // `Field` is a pointer to a data member that picks the target field; set_cache_size, for
  // example, instantiates it with &QuorvaneConfig::cache_size. to_u64 rejects negative ints and
  // ints above 2^64-1 before anything is assigned.
  config_of(self).*Field = value;
  Py_RETURN_NONE;
}

PyObject* set_max_concurrent_requests(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_u64<&QuorvaneConfig::max_concurrent_requests>("max_concurrent_requests", "max", self, args, kwargs);
}

PyObject* set_cache_size(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_u64<&QuorvaneConfig::cache_size>("cache_size", "size", self, args, kwargs);
}

PyObject* set_batch_size(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_u64<&QuorvaneConfig::batch_size>("batch_size", "size", self, args, kwargs);
}

PyObject* set_circuit_breaker(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"failure_threshold", "recovery_timeout_ms", "success_threshold"};
  PyObject* a[3];
  std::uint64_t failure = 0, recovery_ms = 0, success = 0;
  // All three arguments are required. All three are converted before any is assigned, so a bad
  // `success_threshold` also leaves the other two untouched.
  if (!parse_arguments("circuit_breaker", args, kwargs, names, 3, 3, a)) return nullptr;
  if (!to_u64(a[0], names[0], failure) || !to_u64(a[1], names[1], recovery_ms) || !to_u64(a[2], names[2], success))
    return nullptr;
  QuorvaneConfig& config = config_of(self);
  config.failure_threshold = failure;
  // The argument is in milliseconds and is stored as a Duration. For example, 1500 reads back from
  // _config as (1, 500000000).
  config.recovery_timeout = duration_from_millis(recovery_ms);
  config.success_threshold = success;
  Py_RETURN_NONE;
}

PyObject* set_volume_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = nullptr;
  double value = 0.0;
  if (!one_argument("volume_filter", "min_volume", args, kwargs, arg) || !to_f64(arg, "min_volume", value))
    return nullptr;
  // Assigning a double makes the optional present. No setter here clears it back to None.
  config_of(self).volume_filter = value;
  Py_RETURN_NONE;
}

template <std::optional<std::vector<std::string>> QuorvaneConfig::*Field>
PyObject* set_token_list(const char* function, const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = nullptr;
  std::vector<std::string> tokens;
  if (!one_argument(function, name, args, kwargs, arg) || !to_string_list(arg, name, tokens)) return nullptr;
  // Even an empty list is stored as a present optional. _config then reports [] rather than None,
  // and the shown setters cannot restore None.
  config_of(self).*Field = std::move(tokens);
  Py_RETURN_NONE;
}

PyObject* set_token_whitelist(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_token_list<&QuorvaneConfig::token_whitelist>("token_whitelist", "whitelist", self, args, kwargs);
}

PyObject* set_token_blacklist(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_token_list<&QuorvaneConfig::token_blacklist>("token_blacklist", "blacklist", self, args, kwargs);
}

PyObject* set_providers_to_race(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = nullptr;
  std::uint64_t count = 0;
  if (!one_argument("providers_to_race", "count", args, kwargs, arg) || !to_u64(arg, "count", count)) return nullptr;
  // Unlike the Client constructor, the builder never stores a race of zero providers.
  config_of(self).providers_to_race = std::max<std::uint64_t>(count, 1);
  Py_RETURN_NONE;
}

PyObject* set_shard_logs(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = nullptr;
  bool enable = false;
  // to_bool accepts only True or False; 0 and 1 raise TypeError.
  if (!one_argument("shard_logs", "enable", args, kwargs, arg) || !to_bool(arg, "enable", enable)) return nullptr;
  config_of(self).shard_logs = enable;
  Py_RETURN_NONE;
}

PyObject* set_provider_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = nullptr;
  std::string text;
  if (!one_argument("provider_strategy", "strategy", args, kwargs, arg) || !to_string(arg, "strategy", text))
    return nullptr;
  const auto strategy = parse_provider_strategy(text);
  // parse_provider_strategy returns an empty optional for text it does not recognise. In that case
  // the stored strategy is left as it was.
  if (!strategy) {
    PyErr_SetString(PyExc_ValueError, "provider_strategy must be 'race' or 'shard'");
    return nullptr;
  }
  config_of(self).provider_strategy = *strategy;
  Py_RETURN_NONE;
}

PyObject* build_client(PyObject* self, PyObject*) {
  // The client's service gets its own copy: later setters only affect later builds.
  // connect_service_blocking starts the runtime on first use. Unlike the Client
  // constructor, this path leaves the process logger alone.
  QuorvaneConfig config = config_of(self);
  // The URLs are copied out before `config` is moved into the service, because the Client keeps
  // its own list.
  std::vector<std::string> urls = config.rpc_urls;
  auto service = connect_service_blocking(std::move(config));
  // Per client.hpp, a null result already has the Python error set, so returning null propagates
  // it.
  if (!service) return nullptr;
  return make_client(std::move(urls), std::move(service));
}

// ---- read-back of the current record, for the tests ---------------------

PyObject* string_list(const std::vector<std::string>& items) {
  // The list starts with empty slots. PyList_SET_ITEM takes over each string's reference. If
  // new_str fails partway through, dropping `list` frees the strings already stored, and list
  // deallocation tolerates the slots still empty.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* text = new_str(items[i]);
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  return list.release();
}

PyObject* optional_string_list(const std::optional<std::vector<std::string>>& items) {
  if (!items) Py_RETURN_NONE;
  return string_list(*items);
}

PyObject* optional_string(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return new_str(*text);
}

// A duration as (whole seconds, nanoseconds), the record's own split.
PyObject* duration_tuple(Duration d) {
  // The tick count is printed as two unsigned long longs ("K"). For example, 1,500,000,000 ns
  // gives (1, 500000000).
  const auto ns = static_cast<unsigned long long>(d.count());
  return Py_BuildValue("(KK)", ns / 1'000'000'000ULL, ns % 1'000'000'000ULL);
}

PyObject* overrides_dict(const std::optional<NetworkOverrides>& overrides) {
  if (!overrides) Py_RETURN_NONE;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Every value is built before any is checked, and any of them may be null after a failed
  // allocation.
  const std::pair<const char*, PyObject*> items[] = {
      {"native_wrapped", optional_string(overrides->native_wrapped)},
      {"native_usd_aggregator", optional_string(overrides->native_usd_aggregator)},
      {"stable_addresses", string_list(overrides->stable_addresses)},
      {"warmup_tokens", string_list(overrides->warmup_tokens)},
  };
  bool ok = true;
  for (const auto& [key, value] : items) {
    // The PyRef takes each value even after a failure, so the remaining objects are released.
    // PyDict_SetItemString does not take over the reference, so `owned` drops this function's copy
    // afterwards.
    PyRef owned = PyRef::steal(value);
    ok = ok && owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  }
  return ok ? dict.release() : nullptr;
}

PyObject* config_snapshot(PyObject* self, PyObject*) {
  const QuorvaneConfig& c = config_of(self);
  // The display texts are copied into std::string so that new_str can take a const std::string&.
  const std::string mode(display_name(c.streaming_mode));
  const std::string strategy(text_form(c.provider_strategy));
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Each entry owns one new reference or is null. Present optionals become Python values, and
  // absent ones become None. Durations become (seconds, nanoseconds) tuples.
  const std::pair<const char*, PyObject*> items[] = {
      {"rpc_urls", string_list(c.rpc_urls)},
      {"max_concurrent_requests", PyLong_FromUnsignedLongLong(c.max_concurrent_requests)},
      {"cache_size", PyLong_FromUnsignedLongLong(c.cache_size)},
      {"connection_timeout", duration_tuple(c.connection_timeout)},
      {"call_batch_wait", duration_tuple(c.call_batch_wait)},
      {"batch_size", PyLong_FromUnsignedLongLong(c.batch_size)},
      {"failure_threshold", PyLong_FromUnsignedLongLong(c.failure_threshold)},
      {"recovery_timeout", duration_tuple(c.recovery_timeout)},
      {"success_threshold", PyLong_FromUnsignedLongLong(c.success_threshold)},
      {"volume_filter", c.volume_filter ? PyFloat_FromDouble(*c.volume_filter) : Py_NewRef(Py_None)},
      {"token_whitelist", optional_string_list(c.token_whitelist)},
      {"token_blacklist", optional_string_list(c.token_blacklist)},
      {"streaming_mode", new_str(mode)},
      {"streaming_batch_size", PyLong_FromUnsignedLongLong(c.streaming_batch_size)},
      {"max_concurrent_batches", PyLong_FromUnsignedLongLong(c.max_concurrent_batches)},
      {"providers_to_race", PyLong_FromUnsignedLongLong(c.providers_to_race)},
      {"shard_logs", PyBool_FromLong(c.shard_logs ? 1 : 0)},
      {"provider_strategy", new_str(strategy)},
      {"network_overrides", overrides_dict(c.network_overrides)},
      {"routers", optional_string_list(c.routers)},
      {"request_timeout", duration_tuple(c.request_timeout)},
  };
  // Every value is taken over before anything is checked, so none leaks on failure.
  bool ok = true;
  for (const auto& [key, value] : items) {
    PyRef owned = PyRef::steal(value);
    ok = ok && owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  }
  return ok ? dict.release() : nullptr;
}

// Setters return None rather than self, so calls cannot be chained. The "name($self, ...)\n--\n\n"
// docstring prefix is CPython's convention that supplies __text_signature__ for inspect.signature.
PyMethodDef kBuilderMethods[] = {
    {"rpc_urls", keywords_method(set_rpc_urls), METH_VARARGS | METH_KEYWORDS,
     "rpc_urls($self, urls)\n--\n\nSet RPC URLs"},
    {"max_concurrent_requests", keywords_method(set_max_concurrent_requests), METH_VARARGS | METH_KEYWORDS,
     "max_concurrent_requests($self, max)\n--\n\nSet maximum concurrent requests"},
    {"cache_size", keywords_method(set_cache_size), METH_VARARGS | METH_KEYWORDS,
     "cache_size($self, size)\n--\n\nSet cache size"},
    {"batch_size", keywords_method(set_batch_size), METH_VARARGS | METH_KEYWORDS,
     "batch_size($self, size)\n--\n\nSet batch size"},
    {"circuit_breaker", keywords_method(set_circuit_breaker), METH_VARARGS | METH_KEYWORDS,
     "circuit_breaker($self, failure_threshold, recovery_timeout_ms, success_threshold)\n--\n\n"
     "Configure circuit breaker"},
    {"volume_filter", keywords_method(set_volume_filter), METH_VARARGS | METH_KEYWORDS,
     "volume_filter($self, min_volume)\n--\n\nEnable adaptive batch sizing\nSet volume filter"},
    {"token_whitelist", keywords_method(set_token_whitelist), METH_VARARGS | METH_KEYWORDS,
     "token_whitelist($self, whitelist)\n--\n\nSet token whitelist"},
    {"token_blacklist", keywords_method(set_token_blacklist), METH_VARARGS | METH_KEYWORDS,
     "token_blacklist($self, blacklist)\n--\n\nSet token blacklist"},
    {"providers_to_race", keywords_method(set_providers_to_race), METH_VARARGS | METH_KEYWORDS,
     "providers_to_race($self, count)\n--\n\nSet number of providers to race per request"},
    {"shard_logs", keywords_method(set_shard_logs), METH_VARARGS | METH_KEYWORDS,
     "shard_logs($self, enable)\n--\n\nEnable or disable sharding of log requests"},
    {"provider_strategy", keywords_method(set_provider_strategy), METH_VARARGS | METH_KEYWORDS,
     "provider_strategy($self, strategy)\n--\n\nSet provider strategy: \"race\" or \"shard\""},
    {"build_client", build_client, METH_NOARGS,
     "build_client($self)\n--\n\nBuild the configuration and create a client"},
    {"_config", config_snapshot, METH_NOARGS,
     "_config($self)\n--\n\nThe current settings as a dict (private; for tests)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kBuilderSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(builder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(builder_dealloc)},
    {Py_tp_methods, kBuilderMethods},
    {Py_tp_doc, const_cast<char*>("PyConfigBuilder()\n--\n\nPython wrapper for ConfigBuilder")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed. The dotted name makes the type's
// __module__ "quorvane".
PyType_Spec kBuilderSpec = {"quorvane.PyConfigBuilder", sizeof(BuilderObject), 0, Py_TPFLAGS_DEFAULT, kBuilderSlots};

}  // namespace

bool add_config_builder_type(PyObject* module) {
  // The type is created only on the first call. PyModule_AddObjectRef does not take over the
  // reference, so g_builder_type keeps its own reference for later calls.
  if (g_builder_type == nullptr) {
    g_builder_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kBuilderSpec));
    if (g_builder_type == nullptr) return false;
  }
  return PyModule_AddObjectRef(module, "PyConfigBuilder", reinterpret_cast<PyObject*>(g_builder_type)) == 0;
}

}  // namespace quorvane::py
