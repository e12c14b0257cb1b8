// The stream entry points as Python sees them: the two module functions, and the
// shared start-up used by the Client's stream methods.
#include "stream_functions.hpp"

#include "blocking_wait.hpp"
#include "convert.hpp"
#include "runtime/runtime.hpp"
#include "stream_objects.hpp"

namespace quorvane::py {
namespace {

namespace asio = boost::asio;

// Value errors become ValueError and every other kind becomes RuntimeError; it returns null so
// callers can return its result directly.
PyObject* raise_entry_error(const stream::EntryError& error) {
  PyErr_SetString(error.kind == stream::EntryError::Kind::Value ? PyExc_ValueError : PyExc_RuntimeError,
                  error.message.c_str());
  return nullptr;
}

PyObject* module_stream_dex_swaps(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"protocols", "from_block", "to_block",  "address",        "batch_size",
                                      "rpc_urls",  "enrich_timestamps", "enrich_usd", "max_concurrent_chunks", "routers"};
  PyObject* a[10];
  // The required count equals the parameter count, so all ten must be given, positionally or by
  // keyword; None still passes wherever an optional conversion accepts it.
  if (!parse_arguments("stream_dex_swaps", args, kwargs, names, 10, 10, a)) return nullptr;
  stream::BatchStreamRequest r;
  // Conversions run left to right and stop at the first failure, whose error already names that
  // parameter; the partly filled request is then discarded.
  if (!to_string_list(a[0], names[0], r.protocols) || !to_u64(a[1], names[1], r.from_block) ||
      !to_u64(a[2], names[2], r.to_block) || !to_optional_string(a[3], names[3], r.address) ||
      !to_optional_u64(a[4], names[4], r.batch_size) || !to_string_list(a[5], names[5], r.rpc_urls) ||
      !to_optional_bool(a[6], names[6], r.enrich_timestamps) || !to_optional_bool(a[7], names[7], r.enrich_usd) ||
      !to_optional_u64(a[8], names[8], r.max_concurrent_chunks) || !to_optional_string_list(a[9], names[9], r.routers)) {
    return nullptr;
  }
  return start_batch_stream(std::move(r));
}

PyObject* module_stream_individual_swaps(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"protocols", "from_block",        "to_block",   "address",
                                      "rpc_urls",  "enrich_timestamps", "enrich_usd", "routers"};
  PyObject* a[8];
  // All eight parameters are required here as well; batch_size and max_concurrent_chunks are not
  // among them.
  if (!parse_arguments("stream_individual_swaps", args, kwargs, names, 8, 8, a)) return nullptr;
  stream::IndividualStreamRequest r;
  if (!to_string_list(a[0], names[0], r.protocols) || !to_u64(a[1], names[1], r.from_block) ||
      !to_u64(a[2], names[2], r.to_block) || !to_optional_string(a[3], names[3], r.address) ||
      !to_string_list(a[4], names[4], r.rpc_urls) || !to_optional_bool(a[5], names[5], r.enrich_timestamps) ||
      !to_optional_bool(a[6], names[6], r.enrich_usd) || !to_optional_string_list(a[7], names[7], r.routers)) {
    return nullptr;
  }
  return start_individual_stream(std::move(r));
}

}  // namespace

// A single str becomes a one-element list, so "a" gives {"a"}; anything else must be a non-str
// sequence of str, or the TypeError below is raised.
bool normalise_protocols(PyObject* obj, std::vector<std::string>& out) {
  auto fail = [] {
    PyErr_SetString(PyExc_TypeError, "protocols must be a string or list of strings");
    return false;
  };
  if (PyUnicode_Check(obj)) {
    std::string text;
    if (!to_string(obj, "protocols", text)) return false;
    out = {std::move(text)};
    return true;
  }
  // try_string_list never raises, so fail sets the only error, and a plain str has already been
  // handled above.
  auto list = try_string_list(obj);
  if (!list) return fail();
  out = std::move(*list);
  return true;
}

PyObject* start_batch_stream(stream::BatchStreamRequest request) {
  try {
    // Blocks this thread until the stream's service is connected and warmed up, with
    // the interpreter lock let go meanwhile.
    auto waited = wait_releasing_gil(stream::stream_dex_swaps(std::move(request)));
    // A null from the wait means a Python error is already set, and it is passed on unchanged.
    if (!waited) return nullptr;
    auto& started = *waited;
    if (!started.ok()) return raise_entry_error(started.error());
    auto& s = started.value();
    // The batch stream keeps its pipeline and service, so get_stats on it can report both.
    return make_arrow_stream(s.queue, s.pipeline, s.service);
  } catch (const std::exception& e) {
    // Any C++ exception thrown while starting becomes RuntimeError instead of crossing into the
    // interpreter.
    PyErr_Format(PyExc_RuntimeError, "stream start failed: %s", e.what());
    return nullptr;
  }
}

PyObject* start_individual_stream(stream::IndividualStreamRequest request) {
  // There is no wait here: the result is available at once, and the stream object gets no pipeline
  // or service, so its get_stats yields an empty dict.
  auto started = stream::stream_individual_swaps(std::move(request));
  if (!started.ok()) return raise_entry_error(started.error());
  return make_arrow_stream(started.value(), std::nullopt, std::nullopt);
}

// The keyword-taking function is cast through a plain function pointer to fit the table's
// PyCFunction field; METH_KEYWORDS makes the interpreter pass kwargs as well.
PyMethodDef kStreamDexSwapsDef = {
    "stream_dex_swaps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_stream_dex_swaps)),
    METH_VARARGS | METH_KEYWORDS,
    "stream_dex_swaps(protocols, from_block, to_block, address, batch_size, rpc_urls, enrich_timestamps, enrich_usd, "
    "max_concurrent_chunks, routers)\n--\n\n"
    "Spawn an asynchronous stream of Quorvane swap RecordBatches.\n"
    "This version fetches real logs from the blockchain using provided RPC URLs."};

PyMethodDef kStreamIndividualSwapsDef = {
    "stream_individual_swaps",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_stream_individual_swaps)),
    METH_VARARGS | METH_KEYWORDS,
    "stream_individual_swaps(protocols, from_block, to_block, address, rpc_urls, enrich_timestamps, enrich_usd, "
    "routers)\n--\n\n"
    "Stream individual DEX swap events in real-time\n\n"
    "This function processes events individually as they are discovered,\n"
    "enriches them immediately, and streams them without waiting for\n"
    "block completion."};

}  // namespace quorvane::py
