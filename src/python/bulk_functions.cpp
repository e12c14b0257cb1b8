// quorvane.bulk's way into the core: _bulk_stream starts a run and returns its
// QuorvaneArrowStream with a handle to its counters; _bulk_stats reads them.
#include "bulk_functions.hpp"

#include <memory>
#include <optional>

#include "arrow_import.hpp"
#include "blocking_wait.hpp"
#include "bulk/bulk_extractor.hpp"
#include "chain/address.hpp"
#include "columns/swap_row_columns.hpp"
#include "chain/hex.hpp"
#include "convert.hpp"
#include "facts/factory_choice.hpp"
#include "logging.hpp"
#include "rpc/endpoint_url.hpp"
#include "py_ref.hpp"
#include "runtime/runtime.hpp"
#include "stream_objects.hpp"

namespace quorvane::py {
namespace {

// A request timeout a caller may give: positive, at most a day.
bool valid_timeout(double timeout) {
  // Accepts only values in (0, 86400]: 0 and 86400.5 are rejected, 86400 passes. A NaN fails both
  // comparisons, so it also ends in the ValueError.
  if (timeout > 0 && timeout <= 86400) return true;
  PyErr_SetString(PyExc_ValueError, "request_timeout must be a positive number of seconds");
  return false;
}

// Waits for `work` with the GIL released: its value, or nothing with a
// RuntimeError set ("<what> failed: ..." for an exception, the error's own
// words otherwise).
template <class T>
std::optional<T> wait_or_raise(boost::asio::awaitable<Result<T>> work, const char* what) {
  // Three outcomes: an exception thrown by the work, a wait cut short by a signal, or a Result
  // that carries either a value or an error.
  std::optional<Result<T>> waited;
  try {
    // wait_releasing_gil lets an exception from the work propagate, so it is caught here and
    // turned into a Python error rather than crossing into the interpreter.
    waited = wait_releasing_gil(std::move(work));
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "%s failed: %s", what, e.what());
    return std::nullopt;
  }
  // An empty optional means the wait was interrupted and wait_releasing_gil already set the Python
  // error, so no second error is set on top of it.
  if (!waited) return std::nullopt;
  if (!waited->ok()) {
    // The error's message becomes the RuntimeError's text as it stands, with no "<what> failed:"
    // prefix.
    PyErr_SetString(PyExc_RuntimeError, waited->error().message().c_str());
    return std::nullopt;
  }
  // Moves the value out of the Result held in the optional, avoiding a copy of a possibly large T.
  return std::move(*waited).value();
}

// Must be the same name in PyCapsule_New and PyCapsule_GetPointer. A capsule made under any other
// name makes GetPointer return null with an error set.
constexpr const char* kStatsCapsule = "quorvane.bulk.stats";

// Runs when the capsule's last reference goes. Deleting the heap shared_ptr drops the capsule's
// share of the counters, which stay alive for any other holder.
void free_stats(PyObject* capsule) {
  delete static_cast<std::shared_ptr<bulk::BulkStats>*>(PyCapsule_GetPointer(capsule, kStatsCapsule));
}

PyObject* bulk_stream(PyObject*, PyObject* args, PyObject* kwargs) {
  // The order fixes the index of each value in `a` below. a[0] to a[14] are converted
  // unconditionally, and a[15] onwards are null-checked first.
  static const char* const names[] = {"rpc_urls",       "from_block",     "to_block",      "protocols",
                                      "pools",          "enrich_timestamps", "enrich_usd", "routers",
                                      "max_concurrency", "target_logs",   "confirmations", "initial_blocks",
                                      "max_blocks",     "ranges_ahead",   "request_timeout", "chain_id",
                                      "network_overrides", "follow",     "poll_interval", "keep_blocks",
                                      "finalized",      "checkpoints",   "factories",     "block_reads"};
  // 24 names, so kCount - 9 is 15: rpc_urls through request_timeout.
  constexpr std::size_t kCount = sizeof names / sizeof names[0];
  PyObject* a[kCount];
  // On success every slot of `a` is filled, with a null pointer for an optional argument that was
  // not given.
  if (!parse_arguments("_bulk_stream", args, kwargs, names, kCount, kCount - 9, a)) return nullptr;
  // A bulk run's lines (which network values its swaps, what it did) reach its
  // caller as a Client's do: filtered by QUORVANE_LOG, errors only by default.
  logging::install_logger();
  // Fields left untouched by the conversions below keep the defaults BulkRequest is built with.
  bulk::BulkRequest r;
  // The || chain short-circuits, so the first failed conversion returns with its own error set and
  // later arguments are never looked at. A chain_id left out keeps r's default.
  if (!to_string_list(a[0], names[0], r.rpc_urls) || !to_u64(a[1], names[1], r.from_block) ||
      !to_optional_u64(a[2], names[2], r.to_block) || !to_string_list(a[3], names[3], r.protocols) ||
      !to_optional_string_list(a[4], names[4], r.pools) || !to_bool(a[5], names[5], r.enrich_timestamps) ||
      !to_bool(a[6], names[6], r.enrich_usd) || !to_optional_string_list(a[7], names[7], r.routers) ||
      !to_u64(a[8], names[8], r.max_concurrency) || !to_u64(a[9], names[9], r.target_logs) ||
      !to_u64(a[10], names[10], r.confirmations) || !to_u64(a[11], names[11], r.initial_blocks) ||
      !to_u64(a[12], names[12], r.max_blocks) || !to_u64(a[13], names[13], r.ranges_ahead) ||
      !to_f64(a[14], names[14], r.request_timeout) || (a[15] != nullptr && !to_optional_u64(a[15], names[15], r.chain_id))) {
    return nullptr;
  }
  // A network_overrides that is left out or None keeps r's default. Anything else but a dict is a
  // TypeError here, whereas Client's constructor just ignores a non-dict.
  if (a[16] != nullptr && a[16] != Py_None) {
    if (!PyDict_Check(a[16])) {
      PyErr_SetString(PyExc_TypeError, "network_overrides: expected a dict");
      return nullptr;
    }
    r.network_overrides = network_overrides_from(a[16]);
  }
  // Each of the last seven settings overwrites its default only when it was passed.
  if ((a[17] != nullptr && !to_bool(a[17], names[17], r.follow)) ||
      (a[18] != nullptr && !to_f64(a[18], names[18], r.poll_interval)) ||
      (a[19] != nullptr && !to_u64(a[19], names[19], r.keep_blocks)) ||
      (a[20] != nullptr && !to_bool(a[20], names[20], r.finalized)) ||
      (a[21] != nullptr && !to_bool(a[21], names[21], r.checkpoints)) ||
      (a[22] != nullptr && !to_optional_string_list(a[22], names[22], r.factories)) ||
      (a[23] != nullptr && !to_string(a[23], names[23], r.block_reads))) {
    return nullptr;
  }
  // The start reports a failure as an EntryError, whose kind selects the Python exception type
  // below.
  std::optional<Result<bulk::BulkStream, stream::EntryError>> waited;
  // Connecting needs nothing from Python: other threads run meanwhile, and Ctrl-C
  // ends the wait.
  try {
    // The request is moved into the work, so `r` must not be used after this line.
    waited = wait_releasing_gil(bulk::start_bulk(std::move(r)));
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "bulk start failed: %s", e.what());
    return nullptr;
  }
  // Interrupted by a signal: the Python error is already set.
  if (!waited) return nullptr;
  auto& started = *waited;
  if (!started.ok()) {
    const auto& error = started.error();
    // An EntryError of kind Value, a bad argument detected while starting, raises ValueError;
    // every other kind raises RuntimeError.
    PyErr_SetString(error.kind == stream::EntryError::Kind::Value ? PyExc_ValueError : PyExc_RuntimeError,
                    error.message.c_str());
    return nullptr;
  }
  // The stream shares the run's queue. The two extra arguments are passed as nullopt.
  PyRef stream = PyRef::steal(make_arrow_stream(started->queue, std::nullopt, std::nullopt));
  if (!stream) return nullptr;
  // A heap copy of the shared_ptr, so the capsule holds its own share of the counters for as long
  // as Python keeps it.
  auto* handle = new std::shared_ptr<bulk::BulkStats>(started->stats);
  PyRef capsule = PyRef::steal(PyCapsule_New(handle, kStatsCapsule, &free_stats));
  // When PyCapsule_New fails, no destructor is attached to anything, so the handle has to be freed
  // here or it leaks.
  if (!capsule) {
    delete handle;
    return nullptr;
  }
  // PyTuple_Pack takes its own references to both objects; the PyRefs then drop theirs. A failed
  // pack returns null with the error set.
  return PyTuple_Pack(2, stream.get(), capsule.get());
}

// One endpoint's counters: requests, failures by cause, 429s and time waited.
PyObject* endpoint_stats(const bulk::BulkStats::Endpoint& e) {
  // The counters are live atomics read one at a time, so the dict is not a snapshot taken at a
  // single instant.
  const auto& c = *e.counters;
  PyRef errors = PyRef::steal(PyDict_New());
  if (!errors) return nullptr;
  // Runs kErrorCauseCount + 1 times, and the extra last slot is reported as "other". With three
  // causes, i = 0..2 are named by cause_name and i = 3 is "other".
  for (std::size_t i = 0; i <= kErrorCauseCount; ++i) {
    const auto name = i < kErrorCauseCount ? cause_name(static_cast<ErrorCause>(i)) : std::string_view("other");
    // Any allocation or insertion failure returns null at once with the Python error set, and the
    // partial dict is released by its PyRef.
    PyRef count = PyRef::steal(PyLong_FromUnsignedLongLong(c.errors[i].load()));
    if (!count || PyDict_SetItemString(errors.get(), std::string(name).c_str(), count.get()) != 0) return nullptr;
  }
  // "K" takes unsigned long long, hence the casts. latency_ns is divided by 1e9, so 1'500'000'000
  // becomes 1.5 seconds. "O" takes a new reference to `errors`.
  return Py_BuildValue("{s:s,s:K,s:K,s:K,s:K,s:O,s:d,s:K}", "url", e.url.c_str(),
                       "requests", (unsigned long long)c.http_requests.load(), "calls", (unsigned long long)c.calls.load(),
                       "retries", (unsigned long long)c.retries.load(), "overloads", (unsigned long long)c.overloads.load(),
                       "errors", errors.get(), "latency_seconds", static_cast<double>(c.latency_ns.load()) / 1e9,
                       "answered", (unsigned long long)c.answered.load());
}

PyObject* bulk_stats(PyObject*, PyObject* capsule) {
  // A non-capsule, or a capsule of another name, gives null with the error set, which is returned
  // as is.
  auto* handle = static_cast<std::shared_ptr<bulk::BulkStats>*>(PyCapsule_GetPointer(capsule, kStatsCapsule));
  if (handle == nullptr) return nullptr;
  const auto& s = **handle;
  PyRef endpoints = PyRef::steal(PyList_New(0));
  if (!endpoints) return nullptr;
  // One dict per endpoint, in the order s.endpoints holds them. The first failure abandons the
  // whole list.
  for (const auto& e : s.endpoints) {
    PyRef one = PyRef::steal(endpoint_stats(e));
    if (!one || PyList_Append(endpoints.get(), one.get()) != 0) return nullptr;
  }
  // behind_since is passed through "d" as a double with no cast, and done is passed as a bool
  // object through "O".
  return Py_BuildValue(
      "{s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:d,s:K,s:O,s:O}", "http_requests",
      (unsigned long long)s.http_requests.load(), "logs", (unsigned long long)s.logs.load(), "rows",
      (unsigned long long)s.rows.load(), "batches", (unsigned long long)s.batches.load(), "ranges",
      (unsigned long long)s.ranges.load(), "splits", (unsigned long long)s.splits.load(), "errors",
      (unsigned long long)s.errors.load(), "overloads", (unsigned long long)s.overloads.load(), "known_limit",
      (unsigned long long)s.known_limit.load(), "bytes_wire", (unsigned long long)s.bytes_wire.load(), "bytes_inflated",
      (unsigned long long)s.bytes_inflated.load(), "calls", (unsigned long long)s.calls.load(), "blocks_whole",
      (unsigned long long)s.blocks_whole.load(), "blocks_by_hash", (unsigned long long)s.blocks_by_hash.load(),
      "blocks_receipts", (unsigned long long)s.blocks_receipts.load(), "reorgs", (unsigned long long)s.reorgs.load(), "reorg_blocks",
      (unsigned long long)s.reorg_blocks.load(), "reorg_depth_max", (unsigned long long)s.reorg_depth_max.load(),
      "delivered_to", (unsigned long long)s.delivered_to.load(), "head", (unsigned long long)s.head.load(),
      "behind_since", s.behind_since.load(), "heads_pushed", (unsigned long long)s.heads_pushed.load(), "done", s.done.load() ? Py_True : Py_False, "endpoints", endpoints.get());
}

// The chain the endpoints serve, by majority, and its head: decided once, so
// that every partition of a job checks its endpoints against the same chain.
PyObject* bulk_chain(PyObject*, PyObject* args, PyObject* kwargs) {
  // Both arguments are given to parse_arguments as required.
  static const char* const names[] = {"rpc_urls", "request_timeout"};
  PyObject* a[2];
  if (!parse_arguments("_bulk_chain", args, kwargs, names, 2, 2, a)) return nullptr;
  std::vector<std::string> urls;
  // A placeholder only: the conversion below always sets it when it succeeds.
  double timeout = 30;
  if (!to_string_list(a[0], names[0], urls) || !to_f64(a[1], names[1], timeout)) return nullptr;
  // Range-checked after the conversion, so a value that is not a number reports the conversion
  // error first.
  if (!valid_timeout(timeout)) return nullptr;
  // An exception becomes "chain check failed: ..."; an error result keeps its own message.
  auto chain = wait_or_raise(bulk::settle_chain(std::move(urls), timeout), "chain check");
  if (!chain) return nullptr;
  // Returns the pair (chain_id, head) as two Python ints.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(chain->chain_id),
                       static_cast<unsigned long long>(chain->head));
}

// Headers of given blocks, as (number, hash, parent hash) or None for a block
// no endpoint knows: what an export checks its partitions against.
PyObject* bulk_headers(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"rpc_urls", "numbers", "request_timeout", "chain_id"};
  PyObject* a[4];
  if (!parse_arguments("_bulk_headers", args, kwargs, names, 4, 4, a)) return nullptr;
  std::vector<std::string> urls;
  double timeout = 30;
  // The chain id may be None, which leaves the optional empty.
  std::optional<std::uint64_t> chain_id;
  if (!to_string_list(a[0], names[0], urls) || !to_f64(a[2], names[2], timeout) ||
      !to_optional_u64(a[3], names[3], chain_id)) {
    return nullptr;
  }
  std::vector<std::uint64_t> numbers;
  // Accepts any sequence, viewed as a list or tuple. For a non-sequence, this message becomes the
  // TypeError.
  PyRef items = PyRef::steal(PySequence_Fast(a[1], "numbers: expected a sequence of block numbers"));
  if (!items) return nullptr;
  // Each item must convert through to_u64, and errors are reported under the name "numbers". The
  // first bad item stops the call.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    std::uint64_t n = 0;
    if (!to_u64(PySequence_Fast_GET_ITEM(items.get(), i), names[1], n)) return nullptr;
    numbers.push_back(n);
  }
  // Checked only after the numbers are converted, so a bad number is reported before a bad
  // timeout.
  if (!valid_timeout(timeout)) return nullptr;
  auto headers = wait_or_raise(bulk::read_block_headers(std::move(urls), numbers, timeout, chain_id), "header read");
  if (!headers) return nullptr;
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  // One entry per returned header, kept in the order read_block_headers gives them.
  for (const auto& header : *headers) {
    PyRef item;
    if (!header) {
      // An empty header becomes None. borrow takes its own reference, so the None is balanced when
      // item is released.
      item = PyRef::borrow(Py_None);
    } else {
      const auto hash = chain::to_hex(header->hash);
      const auto parent = chain::to_hex(header->parent_hash);
      // The block number goes out as an int, and the two hashes as hex strings.
      item = PyRef::steal(Py_BuildValue("(Kss)", static_cast<unsigned long long>(header->number), hash.c_str(),
                                        parent.c_str()));
    }
    if (!item || PyList_Append(out.get(), item.get()) != 0) return nullptr;
  }
  return out.release();
}

// The canonical Uniswap factories of a chain's preset, checksummed (none
// without one): the export and the Dask reader check "uniswap" before any
// partition starts.
PyObject* canonical_factories(PyObject*, PyObject* arg) {
  // PyLong_AsUnsignedLongLong returns -1 cast to unsigned on failure, so -1 together with a
  // pending error means a negative value, an overflow or a non-int was passed.
  const unsigned long long chain_id = PyLong_AsUnsignedLongLong(arg);
  if (chain_id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  // An empty list comes back for a chain with no preset.
  for (const auto& factory : facts::canonical_factories(chain_id)) {
    PyRef text = PyRef::steal(new_str(chain::to_checksum(factory)));
    if (!text || PyList_Append(out.get(), text.get()) != 0) return nullptr;
  }
  return out.release();
}

// An endpoint URL as every message shows it (the package masks the text around
// native messages the same way).
PyObject* mask_url(PyObject*, PyObject* text) {
  // Checked first because PyUnicode_AsUTF8AndSize needs a str object.
  if (!PyUnicode_Check(text)) {
    PyErr_SetString(PyExc_TypeError, "_mask_url: expected a str");
    return nullptr;
  }
  Py_ssize_t n = 0;
  // Encoding can still fail, for a string holding lone surrogates; the error it sets is returned.
  const char* data = PyUnicode_AsUTF8AndSize(text, &n);
  if (data == nullptr) return nullptr;
  // The explicit length keeps any embedded NUL characters in the view.
  return new_str(rpc::mask_url(std::string_view(data, static_cast<std::size_t>(n))));
}

// A zero-row batch of the layout, for a run that found nothing.
PyObject* bulk_empty_batch(PyObject*, PyObject*) {
  // Empty inputs with default options still produce the full column layout, only with zero rows.
  auto batch = columns::write_columns({}, {}, columns::ColumnOptions{});
  if (!batch.ok()) {
    PyErr_SetString(PyExc_RuntimeError, batch.error().message().c_str());
    return nullptr;
  }
  return to_pyarrow_batch(std::move(batch).value());
}

}  // namespace

PyMethodDef kBulkEmptyBatchDef = {"_bulk_empty_batch", bulk_empty_batch, METH_NOARGS, nullptr};
// Three-argument keyword functions go through void(*)() to fit the PyCFunction slot; METH_KEYWORDS
// makes Python call them with kwargs.
PyMethodDef kBulkStreamDef = {"_bulk_stream", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bulk_stream)),
                              METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef kBulkStatsDef = {"_bulk_stats", bulk_stats, METH_O, nullptr};
PyMethodDef kBulkHeadersDef = {"_bulk_headers",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bulk_headers)),
                               METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef kMaskUrlDef = {"_mask_url", mask_url, METH_O, nullptr};
PyMethodDef kCanonicalFactoriesDef = {"_canonical_factories", canonical_factories, METH_O, nullptr};
PyMethodDef kBulkChainDef = {"_bulk_chain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bulk_chain)),
                             METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace quorvane::py
