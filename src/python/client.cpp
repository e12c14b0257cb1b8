// The Client class: construction (connects a service) and its query methods.
#include "client.hpp"

#include <boost/asio/co_spawn.hpp>

#include "async_bridge.hpp"
#include "blocking_wait.hpp"
#include "chain/hex.hpp"
#include "convert.hpp"
#include "exceptions.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"
#include "stream_functions.hpp"
#include "stream_objects.hpp"

namespace quorvane::py {
namespace {

namespace asio = boost::asio;
using service::QuorvaneService;
using ServicePtr = std::shared_ptr<QuorvaneService>;

// tp_alloc hands back zero-filled raw memory with no C++ construction, so the members are heap
// pointers: make_client news them and client_dealloc deletes them.
struct ClientObject {
  PyObject_HEAD
  std::vector<std::string>* rpc_urls;
  ServicePtr* service;
};

// Set once by add_client_type and read by make_client, so add_client_type must run before any
// client is made.
PyTypeObject* g_client_type = nullptr;

ClientObject* as_client(PyObject* self) { return reinterpret_cast<ClientObject*>(self); }
// Returns a copy of the shared_ptr, so queued work keeps the service alive even if the Client is
// freed first.
ServicePtr service_of(PyObject* self) { return *as_client(self)->service; }


PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"rpc_urls",         "max_concurrent_requests", "cache_size", "providers_to_race",
                                      "shard_logs",       "provider_strategy",       "network_overrides"};
  PyObject* a[7];
  // Only rpc_urls is required. a[1] to a[6] are null when left out, and the defaults below apply
  // to them.
  if (!parse_arguments("Client", args, kwargs, names, 7, 1, a)) return nullptr;
  std::vector<std::string> urls;
  // These defaults match the values in the type's docstring.
  std::uint64_t max_concurrent_requests = 10, cache_size = 1000, providers_to_race = 2;
  bool shard_logs = false;
  std::string strategy_text = "race";
  if (!to_string_list(a[0], names[0], urls)) return nullptr;
  if (a[1] != nullptr && !to_u64(a[1], names[1], max_concurrent_requests)) return nullptr;
  if (a[2] != nullptr && !to_u64(a[2], names[2], cache_size)) return nullptr;
  if (a[3] != nullptr && !to_u64(a[3], names[3], providers_to_race)) return nullptr;
  if (a[4] != nullptr && !to_bool(a[4], names[4], shard_logs)) return nullptr;
  if (a[5] != nullptr && !to_string(a[5], names[5], strategy_text)) return nullptr;

  logging::install_logger();
  // Called before connecting; its return value is not kept here.
  runtime::get();
  // An empty result, for text other than 'race' or 'shard', becomes a ValueError.
  const auto strategy = parse_provider_strategy(strategy_text);
  if (!strategy) {
    PyErr_SetString(PyExc_ValueError, "provider_strategy must be 'race' or 'shard'");
    return nullptr;
  }
  QuorvaneConfig config = QuorvaneConfig::default_config();
  config.rpc_urls = urls;
  config.max_concurrent_requests = max_concurrent_requests;
  config.cache_size = cache_size;
  config.providers_to_race = providers_to_race;
  config.shard_logs = shard_logs;
  config.provider_strategy = *strategy;
  // A network_overrides that is not a dict, None included, is silently ignored.
  if (a[6] != nullptr && PyDict_Check(a[6])) config.network_overrides = network_overrides_from(a[6]);

  // Blocks with the GIL released. On null, the Python error is already set.
  auto service = connect_service_blocking(std::move(config));
  if (!service) return nullptr;
  (void)type;
  return make_client(std::move(urls), std::move(service));
}

// Deleting a null pointer does nothing, so an object whose members were never filled still frees
// cleanly.
void client_dealloc(PyObject* self) {
  auto* obj = as_client(self);
  delete obj->rpc_urls;
  delete obj->service;
  // The type is read before the memory is freed. An instance of a heap type holds a reference to
  // it, and that reference is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- queries -------------------------------------------------------------

asio::awaitable<Deliver> chain_id_work(ServicePtr service) {
  // Runs on the runtime. The returned lambda runs later, on the delivery thread with the GIL held,
  // and owns the moved result.
  auto result = co_await service->get_chain_id();
  co_return [result = std::move(result)]() -> PyObject* {
    // An error result turns into the future's exception through raise.
    if (!result.ok()) return raise(result.error());
    return PyLong_FromUnsignedLongLong(*result);
  };
}

asio::awaitable<Deliver> block_number_work(ServicePtr service) {
  auto result = co_await service->get_block_number();
  co_return [result = std::move(result)]() -> PyObject* {
    if (!result.ok()) return raise(result.error());
    return PyLong_FromUnsignedLongLong(*result);
  };
}

PyObject* client_get_chain_id(PyObject* self, PyObject*) {
  ServicePtr service = service_of(self);
  // Gives back the asyncio future, or null when this thread has no running loop.
  return spawn_awaitable([service]() { return chain_id_work(service); });
}

PyObject* client_get_block_number(PyObject* self, PyObject*) {
  ServicePtr service = service_of(self);
  return spawn_awaitable([service]() { return block_number_work(service); });
}

PyObject* build_metrics_dict(const rpc::LoadMetrics& m) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // put steals `value`. A null value, from a failed allocation, makes put return false so the
  // caller can stop.
  auto put = [&dict](const char* key, PyObject* value) {
    PyRef v = PyRef::steal(value);
    return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
  };
  PyRef breakdown = PyRef::steal(PyDict_New());
  if (!breakdown) return nullptr;
  for (const auto& [method, count] : m.method_counts) {
    PyRef c = PyRef::steal(PyLong_FromUnsignedLongLong(count));
    if (!c || PyDict_SetItemString(breakdown.get(), method.c_str(), c.get()) != 0) return nullptr;
  }
  // Whole seconds and the remainder are converted separately: a count of 2'500'000'000 gives 2 +
  // 0.5 = 2.5.
  const double secs = static_cast<double>(m.measurement_duration.count() / 1'000'000'000) +
                      static_cast<double>(m.measurement_duration.count() % 1'000'000'000) / 1e9;
  if (!put("total_requests", PyLong_FromUnsignedLongLong(m.total_requests)) ||
      !put("rate_limit_hits", PyLong_FromUnsignedLongLong(m.rate_limit_hits)) ||
      !put("active_requests", PyLong_FromUnsignedLongLong(m.active_requests)) ||
      !put("requests_per_second", PyFloat_FromDouble(m.requests_per_second)) ||
      !put("enricher_breakdown", breakdown.release()) || !put("measurement_duration_secs", PyFloat_FromDouble(secs))) {
    return nullptr;
  }
  return dict.release();
}

asio::awaitable<Deliver> metrics_work(ServicePtr service) {
  // Read synchronously, without a co_await; the coroutine only carries the value to the Deliver
  // step.
  auto metrics = service->get_load_metrics();
  co_return [metrics = std::move(metrics)]() -> PyObject* { return build_metrics_dict(metrics); };
}

PyObject* client_get_rpc_metrics(PyObject* self, PyObject*) {
  ServicePtr service = service_of(self);
  return spawn_awaitable([service]() { return metrics_work(service); });
}

// Unlike the other queries, this returns a dict directly rather than a future, reading each atomic
// counter once.
PyObject* client_get_stats(PyObject* self, PyObject*) {
  const auto& stats = service_of(self)->stats();
  return Py_BuildValue("{s:K,s:K,s:K,s:K,s:K}", "events_extracted",
                       static_cast<unsigned long long>(stats.events_extracted.load()), "events_enriched",
                       static_cast<unsigned long long>(stats.events_enriched.load()), "batches_emitted",
                       static_cast<unsigned long long>(stats.batches_emitted.load()), "rows_emitted",
                       static_cast<unsigned long long>(stats.rows_emitted.load()), "enrichment_errors",
                       static_cast<unsigned long long>(stats.enrichment_errors.load()));
}

PyObject* log_tuple(const chain::Log& log) {
  // A log without a transaction hash shows the hex of a default-constructed Hash32, and one
  // without a block number shows 0.
  const std::string hash = chain::to_hex(log.transaction_hash.value_or(chain::Hash32{}));
  // Topics go out as one string rather than a list: two topics become "[t0, t1]", and none become
  // "[]".
  std::string topics = "[";
  for (std::size_t i = 0; i < log.topics.size(); ++i) {
    if (i > 0) topics += ", ";
    topics += chain::to_hex(log.topics[i]);
  }
  topics += "]";
  PyRef h = PyRef::steal(new_str(hash));
  PyRef b = PyRef::steal(PyLong_FromUnsignedLongLong(log.block_number.value_or(0)));
  PyRef t = PyRef::steal(new_str(topics));
  if (!h || !b || !t) return nullptr;
  return PyTuple_Pack(3, h.get(), b.get(), t.get());
}

asio::awaitable<Deliver> logs_work(ServicePtr service, std::uint64_t from, std::uint64_t to,
                                   std::optional<std::string> address) {
  auto result = co_await service->get_logs(from, to, std::move(address));
  co_return [result = std::move(result)]() -> PyObject* {
    if (!result.ok()) return raise(result.error());
    // The list is sized up front and filled by PyList_SET_ITEM, which steals each item. If it
    // fails midway, the unfilled slots stay null, which list deallocation tolerates.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(result->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < result->size(); ++i) {
      PyObject* item = log_tuple((*result)[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  };
}

PyObject* client_get_logs(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"from_block", "to_block", "address"};
  PyObject* a[3];
  // All three arguments are listed as required. address may still be None, which leaves the
  // optional empty.
  if (!parse_arguments("get_logs", args, kwargs, names, 3, 3, a)) return nullptr;
  std::uint64_t from = 0, to = 0;
  std::optional<std::string> address;
  if (!to_u64(a[0], names[0], from) || !to_u64(a[1], names[1], to) || !to_optional_string(a[2], names[2], address))
    return nullptr;
  ServicePtr service = service_of(self);
  // The lambda captures by value, so the work holds its own copies of the arguments.
  return spawn_awaitable([service, from, to, address]() { return logs_work(service, from, to, address); });
}

asio::awaitable<Deliver> token_metadata_work(ServicePtr service, std::string address) {
  auto result = co_await service->get_token_metadata_with_chunk_id(std::move(address), "DIRECT_API");
  co_return [result = std::move(result)]() -> PyObject* {
    if (!result.ok()) return raise(result.error());
    PyRef name = PyRef::steal(new_str(result->name));
    PyRef symbol = PyRef::steal(new_str(result->symbol));
    // decimals is returned as an int, as the third item after name and symbol.
    PyRef decimals = PyRef::steal(PyLong_FromUnsignedLong(result->decimals));
    if (!name || !symbol || !decimals) return nullptr;
    return PyTuple_Pack(3, name.get(), symbol.get(), decimals.get());
  };
}

PyObject* client_get_token_metadata(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"address"};
  PyObject* a[1];
  std::string address;
  if (!parse_arguments("get_token_metadata", args, kwargs, names, 1, 1, a) || !to_string(a[0], names[0], address))
    return nullptr;
  ServicePtr service = service_of(self);
  return spawn_awaitable([service, address]() { return token_metadata_work(service, address); });
}

asio::awaitable<Deliver> pool_tokens_work(ServicePtr service, std::string address) {
  auto result = co_await service->get_pool_tokens(std::move(address));
  co_return [result = std::move(result)]() -> PyObject* {
    if (!result.ok()) return raise(result.error());
    // A result holding no token pair is returned as None.
    if (!result->has_value()) Py_RETURN_NONE;
    PyRef t0 = PyRef::steal(new_str((*result)->first));
    PyRef t1 = PyRef::steal(new_str((*result)->second));
    if (!t0 || !t1) return nullptr;
    return PyTuple_Pack(2, t0.get(), t1.get());
  };
}

PyObject* client_get_pool_tokens(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"address"};
  PyObject* a[1];
  std::string address;
  if (!parse_arguments("get_pool_tokens", args, kwargs, names, 1, 1, a) || !to_string(a[0], names[0], address))
    return nullptr;
  ServicePtr service = service_of(self);
  return spawn_awaitable([service, address]() { return pool_tokens_work(service, address); });
}

// Stream calls build services of their own; of the client only the URLs go along.
PyObject* client_stream_swaps(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"protocols",  "from_block",        "to_block",   "address",
                                      "batch_size", "enrich_timestamps", "enrich_usd", "max_concurrent_chunks",
                                      "routers",    "batches"};
  PyObject* a[10];
  // Three required arguments (protocols, from_block, to_block). a[3] to a[9] are null when left
  // out.
  if (!parse_arguments("stream_swaps", args, kwargs, names, 10, 3, a)) return nullptr;
  stream::BatchStreamRequest r;
  bool batches = false;
  // protocols goes through normalise_protocols, which accepts either a single string or a list per
  // the docstring. Every other argument stays empty unless it was given.
  if (!normalise_protocols(a[0], r.protocols) || !to_u64(a[1], names[1], r.from_block) ||
      !to_u64(a[2], names[2], r.to_block) || !to_optional_string(a[3], names[3], r.address) ||
      !to_optional_u64(a[4], names[4], r.batch_size) || !to_optional_bool(a[5], names[5], r.enrich_timestamps) ||
      !to_optional_bool(a[6], names[6], r.enrich_usd) || !to_optional_u64(a[7], names[7], r.max_concurrent_chunks) ||
      !to_optional_string_list(a[8], names[8], r.routers) || (a[9] != nullptr && !to_bool(a[9], names[9], batches))) {
    return nullptr;
  }
  // The URL list is copied, so the stream is independent of this Client's lifetime.
  r.rpc_urls = *as_client(self)->rpc_urls;
  PyRef arrow = PyRef::steal(start_batch_stream(std::move(r)));
  if (!arrow) return nullptr;
  // batches=True hands back the Arrow stream itself. Otherwise it is wrapped so that it yields
  // individual swaps.
  if (batches) return arrow.release();
  // make_swap_stream gets a borrowed stream; the PyRef drops this function's own reference
  // afterwards.
  return make_swap_stream(arrow.get());
}

PyObject* client_stream_individual_swaps(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"protocols", "from_block",        "to_block",   "address",
                                      "enrich_timestamps", "enrich_usd", "routers"};
  PyObject* a[7];
  if (!parse_arguments("stream_individual_swaps", args, kwargs, names, 7, 3, a)) return nullptr;
  stream::IndividualStreamRequest r;
  if (!normalise_protocols(a[0], r.protocols) || !to_u64(a[1], names[1], r.from_block) ||
      !to_u64(a[2], names[2], r.to_block) || !to_optional_string(a[3], names[3], r.address) ||
      !to_optional_bool(a[4], names[4], r.enrich_timestamps) || !to_optional_bool(a[5], names[5], r.enrich_usd) ||
      !to_optional_string_list(a[6], names[6], r.routers)) {
    return nullptr;
  }
  r.rpc_urls = *as_client(self)->rpc_urls;
  PyRef arrow = PyRef::steal(start_individual_stream(std::move(r)));
  if (!arrow) return nullptr;
  return make_swap_stream(arrow.get());
}

// Returns a new reference to self, as `with` needs for the `as` target.
PyObject* client_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* client_exit(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"_exc_type", "_exc_value", "_traceback"};
  PyObject* a[3];
  if (!parse_arguments("__exit__", args, kwargs, names, 3, 3, a)) return nullptr;
  // Returning False lets any exception raised in the with-block propagate; nothing is closed here.
  Py_RETURN_FALSE;
}

// Each docstring starts with "name($self, ...)\n--\n\n" so inspect can read the signature. The
// all-null entry ends the table.
PyMethodDef kClientMethods[] = {
    {"get_chain_id", client_get_chain_id, METH_NOARGS, "get_chain_id($self)\n--\n\n"},
    {"get_block_number", client_get_block_number, METH_NOARGS, "get_block_number($self)\n--\n\n"},
    {"get_rpc_metrics", client_get_rpc_metrics, METH_NOARGS,
     "get_rpc_metrics($self)\n--\n\nGet RPC metrics snapshot as a Python dict"},
    {"get_stats", client_get_stats, METH_NOARGS,
     "get_stats($self)\n--\n\nGet service-level pipeline stats as a Python dict"},
    {"get_token_metadata", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_get_token_metadata)),
     METH_VARARGS | METH_KEYWORDS, "get_token_metadata($self, address)\n--\n\n"},
    {"get_pool_tokens", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_get_pool_tokens)),
     METH_VARARGS | METH_KEYWORDS, "get_pool_tokens($self, address)\n--\n\n"},
    {"get_logs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_get_logs)),
     METH_VARARGS | METH_KEYWORDS, "get_logs($self, from_block, to_block, address)\n--\n\n"},
    {"stream_swaps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_stream_swaps)),
     METH_VARARGS | METH_KEYWORDS,
     "stream_swaps($self, protocols, from_block, to_block, address=None, batch_size=None, enrich_timestamps=None, "
     "enrich_usd=None, max_concurrent_chunks=None, routers=None, batches=False)\n--\n\n"
     "Stream DEX swaps - returns individual swaps by default, or Arrow batches for performance\n\n"
     "Args:\n"
     "    protocols: DEX protocol(s) - either a string like \"uniswap_v2\" or list like [\"uniswap_v2\", \"uniswap_v3\"]\n"
     "    from_block: Starting block number\n"
     "    to_block: Ending block number\n"
     "    address: Pool address to filter by (None for all pools)\n"
     "    batch_size: Number of blocks to process per batch\n"
     "    enrich_timestamps: Whether to enrich with block timestamps (slower)\n"
     "    max_concurrent_chunks: Maximum number of chunks to process concurrently (default: 3)\n"
     "    batches: Return Arrow batches if True, individual swaps if False (default: False)"},
    {"stream_individual_swaps",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_stream_individual_swaps)),
     METH_VARARGS | METH_KEYWORDS,
     "stream_individual_swaps($self, protocols, from_block, to_block, address=None, enrich_timestamps=None, "
     "enrich_usd=None, routers=None)\n--\n\n"
     "Stream individual DEX swaps in real-time (true event-by-event streaming)\n\n"
     "This method provides true individual event streaming where each swap event\n"
     "is processed, enriched, and delivered immediately without waiting for\n"
     "block completion. This enables real-time applications with minimal latency.\n\n"
     "Args:\n"
     "    protocols: DEX protocol(s) - either a string like \"uniswap_v2\" or list like [\"uniswap_v2\", \"uniswap_v3\"]\n"
     "    from_block: Starting block number\n"
     "    to_block: Ending block number\n"
     "    address: Pool address to filter by (None for all pools)\n"
     "    enrich_timestamps: Whether to enrich with block timestamps (slower)"},
    {"__enter__", client_enter, METH_NOARGS, "__enter__($self)\n--\n\nContext manager support - enter"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_exit)), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\nContext manager support - exit"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kClientSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, kClientMethods},
    {Py_tp_doc, const_cast<char*>(
                    "Client(rpc_urls, max_concurrent_requests=10, cache_size=1000, providers_to_race=2, "
                    "shard_logs=False, provider_strategy=\"race\", network_overrides=None)\n--\n\n"
                    "Python wrapper around the quorvane RPC service")},
    {0, nullptr},
};

// Py_TPFLAGS_DEFAULT alone, without Py_TPFLAGS_BASETYPE, so Python code cannot subclass Client.
PyType_Spec kClientSpec = {"quorvane.Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT, kClientSlots};

}  // namespace

// Every failure path returns null with a Python error set: an interrupted wait, an error result,
// or an exception.
std::shared_ptr<QuorvaneService> connect_service_blocking(QuorvaneConfig config) {
  try {
    auto created = wait_releasing_gil(QuorvaneService::create(std::move(config)));
    if (!created) return nullptr;
    auto& result = *created;
    if (!result.ok()) {
      raise(result.error());
      return nullptr;
    }
    // The created service is moved into shared ownership, shared by the Client and any work it
    // starts.
    return std::make_shared<QuorvaneService>(std::move(result).value());
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "service creation failed: %s", e.what());
    return nullptr;
  }
}

PyObject* make_client(std::vector<std::string> rpc_urls, std::shared_ptr<QuorvaneService> service) {
  // tp_alloc zero-fills, so the two pointers are null until they are set just below.
  PyObject* obj = g_client_type->tp_alloc(g_client_type, 0);
  if (obj == nullptr) return nullptr;
  auto* client = as_client(obj);
  client->rpc_urls = new std::vector<std::string>(std::move(rpc_urls));
  client->service = new ServicePtr(std::move(service));
  return obj;
}

bool add_client_type(PyObject* module) {
  // The type is created on the first call only and reused after that; g_client_type keeps its own
  // reference.
  if (g_client_type == nullptr) {
    g_client_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kClientSpec));
    if (g_client_type == nullptr) return false;
  }
  // PyModule_AddObjectRef adds a reference of its own instead of stealing g_client_type's.
  return PyModule_AddObjectRef(module, "Client", reinterpret_cast<PyObject*>(g_client_type)) == 0;
}

}  // namespace quorvane::py
