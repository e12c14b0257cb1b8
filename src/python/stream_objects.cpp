/*
 * Implements the two asynchronous stream types over one stream queue. QuorvaneArrowStream hands
 * out each queue item as a pyarrow batch, a reorg or checkpoint tuple, or a raised stream error.
 * QuorvaneSwapStream is built from an arrow stream, shares its ReceiverState, and splits batches
 * into PySwap objects kept in its own SwapBuffer. Every read spawns a coroutine through
 * spawn_awaitable; the coroutine first takes the state's one-permit lock and returns a Deliver
 * closure holding that permit, so reads finish in order. A value taken by a cancelled read goes
 * into Returned and is served first by the next read, while close skips the lock and closes the
 * receiver at once.
 */
#include "stream_objects.hpp"

#include <array>
#include <cstring>
#include <deque>
#include <mutex>

#include "arrow_import.hpp"
#include "chain/hex.hpp"
#include "async_bridge.hpp"
#include "pyswap.hpp"
#include "runtime/async_semaphore.hpp"

namespace quorvane::py {
namespace {

namespace asio = boost::asio;
using stream::StreamItem;

using Permit = std::shared_ptr<runtime::AsyncMutex::Permit>;

// Values a read took but could not hand over because its awaitable was cancelled
// first (asyncio.wait_for timing out just as the item arrived). They come first in
// the next read, so a timeout loses nothing. Python references: changed only with
// the interpreter lock held; the lock here lets runtime threads ask for emptiness.
struct Returned {
  // The release is skipped while the interpreter is finalizing, which leaks the references instead
  // of touching a dying interpreter; otherwise the GIL is taken here, because the destructor can
  // run on a thread that does not hold it.
  ~Returned() {
    if (values.empty() || interpreter_finalizing()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    for (auto& [ok, value] : values) Py_DECREF(value);
    PyGILState_Release(gil);
  }
  bool empty() {
    std::lock_guard lock(mutex);
    return values.empty();
  }
  // The value goes to the front because it is older than anything still queued, so the next read
  // must see it first; the deque holds its own reference.
  void push_front(bool ok, PyObject* value) {
    std::lock_guard lock(mutex);
    values.emplace_front(ok, Py_NewRef(value));
  }
  // The oldest value as a result (new reference) or a raised exception.
  PyObject* pop() {
    // Callers check empty() under the read permit before calling this; popping an empty deque is
    // undefined.
    std::pair<bool, PyObject*> front;
    {
      std::lock_guard lock(mutex);
      front = values.front();
      values.pop_front();
    }
    // An entry marked not ok holds an exception instance, which is raised again with its own type;
    // the deque's reference is then dropped, while an ok value's reference passes to the caller.
    if (front.first) return front.second;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(front.second)), front.second);
    Py_DECREF(front.second);
    return nullptr;
  }
  std::mutex mutex;
  std::deque<std::pair<bool, PyObject*>> values;
};

// What both stream classes share: the queue's receiving end behind a lock that
// serialises reads, the values reads could not hand over, and the statistics sources.
struct ReceiverState {
  // The AsyncMutex is created with a single permit, so at most one read coroutine is past
  // read_permit at any moment.
  ReceiverState(stream::StreamQueuePtr q, std::optional<stream::EventPipeline> p, std::optional<service::QuorvaneService> s)
      : queue(std::move(q)), lock(runtime::AsyncMutex::create(1)), pipeline(std::move(p)), service(std::move(s)) {}
  // The last holder gone means nobody reads any more: the task stops.
  ~ReceiverState() { queue->close_receiver(); }

  stream::StreamQueuePtr queue;
  std::shared_ptr<runtime::AsyncMutex> lock;
  Returned returned;
  std::optional<stream::EventPipeline> pipeline;
  std::optional<service::QuorvaneService> service;
};
using StatePtr = std::shared_ptr<ReceiverState>;

// Set by a read's Deliver when it handed out a stream value (not the end, not an
// abandoned read): only such a value is kept when the awaitable was cancelled.
using Produced = std::shared_ptr<bool>;

// Runs with a value no awaitable received; the value is kept only if Deliver marked it produced,
// so an end of stream or a read that never delivered leaves nothing behind.
Undelivered keep_undelivered(StatePtr state, Produced produced) {
  return [state = std::move(state), produced = std::move(produced)](bool ok, PyObject* value) {
    if (*produced) state->returned.push_front(ok, value);
  };
}

// The permit is wrapped in a shared pointer so the coroutine and the Deliver closure it returns
// can both hold it; it is released when the last copy goes away.
asio::awaitable<Permit> read_permit(const StatePtr& state) {
  co_return std::make_shared<runtime::AsyncMutex::Permit>(co_await state->lock->acquire());
}

// Swaps of a received batch not handed out yet. Python references: touched only
// with the interpreter lock held.
struct SwapBuffer {
  ~SwapBuffer() {
    if (items.empty() || interpreter_finalizing()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    for (PyObject* o : items) Py_DECREF(o);
    PyGILState_Release(gil);
  }
  std::mutex mutex;
  std::deque<PyObject*> items;
};
using BufferPtr = std::shared_ptr<SwapBuffer>;

struct ArrowStreamObject {
  PyObject_HEAD
  StatePtr* state;
};

struct SwapStreamObject {
  PyObject_HEAD
  StatePtr* state;
  // Both pointers are heap-held shared pointers, because the object body is raw Python memory with
  // no constructors; dealloc deletes them by hand.
  BufferPtr* buffer;
};

// Created once by the add functions and kept for the whole process; the factories at the bottom
// allocate through them.
PyTypeObject* g_arrow_type = nullptr;
PyTypeObject* g_swap_type = nullptr;


// A batch as pyarrow.RecordBatch, or ValueError "FFI conversion error: ...".
PyObject* convert_batch(RecordBatch batch) {
  // The Python error from the failed conversion is taken as text and raised again as ValueError
  // carrying that text.
  PyObject* converted = to_pyarrow_batch(std::move(batch));
  if (converted != nullptr) return converted;
  const std::string text = take_python_error_text();
  PyErr_Format(PyExc_ValueError, "FFI conversion error: %s", text.c_str());
  return nullptr;
}

// ("reorg", first_block, [(number, hash), ...]): quorvane.bulk makes its Reorg of it.
PyObject* reorg_tuple(const stream::Reorg& reorg) {
  // For a reorg whose first block is 100 and which replaced block 100, the result is ("reorg",
  // 100, [(100, hash text)]).
  PyRef replaced = PyRef::steal(PyList_New(0));
  if (!replaced) return nullptr;
  for (const auto& [number, hash] : reorg.replaced) {
    const std::string text = chain::to_hex(hash);
    PyRef entry = PyRef::steal(Py_BuildValue("(Ks#)", static_cast<unsigned long long>(number), text.data(),
                                             static_cast<Py_ssize_t>(text.size())));
    if (!entry || PyList_Append(replaced.get(), entry.get()) != 0) return nullptr;
  }
  // The O format adds its own reference to the list, so the PyRef still drops its reference when
  // it goes out of scope.
  return Py_BuildValue("(sKO)", "reorg", static_cast<unsigned long long>(reorg.first_block), replaced.get());
}

PyObject* stream_error(const std::string& message) {
  PyErr_Format(PyExc_RuntimeError, "Error in stream: %s", message.c_str());
  return nullptr;
}

// The permit travels in the Deliver, so the next read starts only once this one's
// value is settled or returned: values keep their order.
asio::awaitable<Deliver> arrow_receive_work(StatePtr state, bool iterating, Produced produced) {
  auto permit = co_await read_permit(state);
  // A returned value is served before the queue is awaited, so values come out in the order they
  // were taken.
  if (!state->returned.empty()) {
    co_return [state, permit, produced]() -> PyObject* {
      *produced = true;
      return state->returned.pop();
    };
  }
  auto item = co_await state->queue->receive();
  // The item is shared so the copyable Deliver closure can move the batch out once, when it runs.
  auto shared = std::make_shared<std::optional<StreamItem>>(std::move(item));
  co_return [shared, iterating, permit, produced]() -> PyObject* {
    auto& item = *shared;
    // At the end, async iteration raises StopAsyncIteration while recv() returns None; produced
    // stays false, so a cancelled read keeps nothing.
    if (!item) {
      if (iterating) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return nullptr;
      }
      Py_RETURN_NONE;
    }
    *produced = true;
    // A string item is the stream's error message and is raised as RuntimeError.
    if (auto* message = std::get_if<std::string>(&item->content)) return stream_error(*message);
    if (auto* reorg = std::get_if<stream::Reorg>(&item->content)) return reorg_tuple(*reorg);
    if (auto* mark = std::get_if<stream::Checkpoint>(&item->content)) {
      return Py_BuildValue("(sK)", "checkpoint", static_cast<unsigned long long>(mark->block));
    }
    return convert_batch(std::move(std::get<RecordBatch>(item->content)));
  };
}

StatePtr state_of(PyObject* self) { return *reinterpret_cast<ArrowStreamObject*>(self)->state; }

PyObject* arrow_read(PyObject* self, bool iterating) {
  StatePtr state = state_of(self);
  // The flag is shared by the Deliver closure and the undelivered handler, which is how the
  // handler learns whether a real value was handed out.
  auto produced = std::make_shared<bool>(false);
  return spawn_awaitable([state, iterating, produced]() { return arrow_receive_work(state, iterating, produced); },
                         keep_undelivered(state, produced));
}

PyObject* arrow_recv(PyObject* self, PyObject*) { return arrow_read(self, false); }

PyObject* arrow_anext(PyObject* self) { return arrow_read(self, true); }

PyObject* self_iter(PyObject* self) { return Py_NewRef(self); }

// Not behind the read lock: a close must not wait for a read that waits for an
// item. A waiting read then sees the end (queued items stay readable).
asio::awaitable<Deliver> close_work(StatePtr state) {
  state->queue->close_receiver();
  co_return []() -> PyObject* { Py_RETURN_NONE; };
}

// The close runs on the runtime like a read and returns an awaitable that resolves to None.
PyObject* arrow_close(PyObject* self, PyObject*) {
  StatePtr state = state_of(self);
  return spawn_awaitable([state]() { return close_work(state); });
}

asio::awaitable<Deliver> stats_work(StatePtr state) {
  std::optional<std::array<std::uint64_t, 5>> counters;
  // The service counters are atomics read here on the runtime; only plain numbers cross into the
  // Deliver closure, which builds the dict under the GIL.
  if (state->service) {
    const auto& s = state->service->stats();
    counters = std::array<std::uint64_t, 5>{s.events_extracted.load(), s.events_enriched.load(), s.batches_emitted.load(),
                                            s.rows_emitted.load(), s.enrichment_errors.load()};
  }
  std::optional<stream::PipelineStats> pipeline;
  if (state->pipeline) pipeline = state->pipeline->get_stats();
  co_return [counters, pipeline]() -> PyObject* {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    auto put = [&dict](const char* key, std::uint64_t value) {
      PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
      return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
    };
    // Without a service or a pipeline the matching keys are left out, so the dict has between zero
    // and eight entries.
    if (counters) {
      const char* names[] = {"events_extracted", "events_enriched", "batches_emitted", "rows_emitted", "enrichment_errors"};
      for (std::size_t i = 0; i < 5; ++i) {
        if (!put(names[i], (*counters)[i])) return nullptr;
      }
    }
    if (pipeline) {
      if (!put("pipeline_seen_events", pipeline->seen_events) || !put("pipeline_buffer_size", pipeline->buffer_size) ||
          !put("pipeline_highest_block", pipeline->highest_block)) {
        return nullptr;
      }
    }
    return dict.release();
  };
}

PyObject* arrow_get_stats(PyObject* self, PyObject*) {
  StatePtr state = state_of(self);
  return spawn_awaitable([state]() { return stats_work(state); });
}

// ---- QuorvaneSwapStream ----------------------------------------------------

PyObject* pop_buffered(const BufferPtr& buffer) {
  // A null result means the buffer was emptied in the meantime; the caller turns that into
  // StopAsyncIteration.
  std::lock_guard lock(buffer->mutex);
  if (buffer->items.empty()) return nullptr;
  PyObject* first = buffer->items.front();
  buffer->items.pop_front();
  return first;
}

// Turns a batch into swaps: the first is delivered, the rest wait in the buffer.
PyObject* swaps_from_batch(RecordBatch batch, const BufferPtr& buffer) {
  // The batch goes through pyarrow: it becomes a RecordBatch, to_pylist gives one dict per row,
  // and PySequence_List guarantees a real list for the unchecked GET macros below.
  PyRef converted = PyRef::steal(convert_batch(std::move(batch)));
  if (!converted) return nullptr;
  PyRef rows = PyRef::steal(PyObject_CallMethod(converted.get(), "to_pylist", nullptr));
  if (!rows) return nullptr;
  PyRef list = PyRef::steal(PySequence_List(rows.get()));
  if (!list) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(list.get());
  std::vector<PyObject*> swaps;
  swaps.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* swap = make_pyswap(PyList_GET_ITEM(list.get(), i));
    // On a failed wrap the swaps made so far are released, so no reference leaks.
    if (swap == nullptr) {
      for (PyObject* s : swaps) Py_DECREF(s);
      return nullptr;
    }
    swaps.push_back(swap);
  }
  if (swaps.empty()) {
    PyErr_SetNone(PyExc_StopAsyncIteration);  // cannot happen: empty batches are skipped before
    return nullptr;
  }
  {
    std::lock_guard lock(buffer->mutex);
    // For a 3-row batch, swap 0 is returned and swaps 1 and 2 are appended behind anything already
    // waiting.
    buffer->items.insert(buffer->items.end(), swaps.begin() + 1, swaps.end());
  }
  return swaps.front();
}

asio::awaitable<Deliver> swap_next_work(StatePtr state, BufferPtr buffer, Produced produced) {
  auto permit = co_await read_permit(state);
  // Returned values are older than anything buffered: they come first.
  if (!state->returned.empty()) {
    co_return [state, permit, produced]() -> PyObject* {
      *produced = true;
      return state->returned.pop();
    };
  }
  // The loop exists because reorgs, checkpoints and empty batches hand nothing out, so the next
  // item is read instead.
  for (;;) {
    {
      std::lock_guard lock(buffer->mutex);
      // The buffer is only checked here; the swap is popped later in Deliver, which may find the
      // buffer empty and then reports the end.
      if (!buffer->items.empty()) {
        co_return [buffer, permit, produced]() -> PyObject* {
          PyObject* swap = pop_buffered(buffer);
          if (swap == nullptr) PyErr_SetNone(PyExc_StopAsyncIteration);
          *produced = swap != nullptr;
          return swap;
        };
      }
    }
    auto item = co_await state->queue->receive();
    // The queue has ended: StopAsyncIteration is raised with produced left false, so nothing is
    // kept.
    if (!item) {
      co_return [permit]() -> PyObject* {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return nullptr;
      };
    }
    if (auto* message = std::get_if<std::string>(&item->content)) {
      co_return [message = *message, permit, produced]() -> PyObject* {
        *produced = true;
        return stream_error(message);
      };
    }
    // Sent only by bulk runs that follow the head or ask for checkpoints.
    if (std::holds_alternative<stream::Reorg>(item->content) ||
        std::holds_alternative<stream::Checkpoint>(item->content)) {
      continue;
    }
    auto& batch = std::get<RecordBatch>(item->content);
    if (batch.num_rows() == 0) continue;  // nothing to hand out: read on
    auto shared = std::make_shared<RecordBatch>(std::move(batch));
    co_return [shared, buffer, permit, produced]() -> PyObject* {
      PyObject* swap = swaps_from_batch(std::move(*shared), buffer);
      *produced = swap != nullptr;
      return swap;
    };
  }
}

PyObject* swap_anext(PyObject* self) {
  auto* obj = reinterpret_cast<SwapStreamObject*>(self);
  StatePtr state = *obj->state;
  // Each swap stream has its own buffer but shares the read lock and the Returned values with the
  // arrow stream it came from.
  BufferPtr buffer = *obj->buffer;
  auto produced = std::make_shared<bool>(false);
  return spawn_awaitable([state, buffer, produced]() { return swap_next_work(state, buffer, produced); },
                         keep_undelivered(state, produced));
}

PyObject* swap_close(PyObject* self, PyObject*) {
  StatePtr state = *reinterpret_cast<SwapStreamObject*>(self)->state;
  return spawn_awaitable([state]() { return close_work(state); });
}

// Both stream types can be made only by the factories below; calling a type raises TypeError
// naming the class without its module, for example "No constructor defined for
// QuorvaneSwapStream".
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  const char* dot = std::strrchr(type->tp_name, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot != nullptr ? dot + 1 : type->tp_name);
  return nullptr;
}

void arrow_dealloc(PyObject* self) {
  // Deleting the StatePtr drops only this object's share; ReceiverState, and with it the receiver,
  // goes away when running reads and any swap stream no longer hold it.
  delete reinterpret_cast<ArrowStreamObject*>(self)->state;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

void swap_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<SwapStreamObject*>(self);
  delete obj->state;
  // Swaps still buffered are released by SwapBuffer's destructor once no pending read holds the
  // buffer.
  delete obj->buffer;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kArrowMethods[] = {
    {"recv", arrow_recv, METH_NOARGS,
     "recv($self)\n--\n\nAsynchronously receive the next RecordBatch. Returns None when stream is exhausted."},
    {"close", arrow_close, METH_NOARGS, "close($self)\n--\n\nClose the stream, dropping the receiver."},
    {"get_stats", arrow_get_stats, METH_NOARGS, "get_stats($self)\n--\n\nGet current statistics (service + pipeline)"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kSwapMethods[] = {
    {"close", swap_close, METH_NOARGS, "close($self)\n--\n\nClose the stream, dropping the underlying receiver"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kArrowSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(arrow_dealloc)},
    {Py_tp_methods, kArrowMethods},
    {Py_am_aiter, reinterpret_cast<void*>(self_iter)},
    {Py_am_anext, reinterpret_cast<void*>(arrow_anext)},
    {Py_tp_doc, const_cast<char*>("A Python-exposed asynchronous stream of Arrow RecordBatches.")},
    {0, nullptr},
};

PyType_Slot kSwapSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(swap_dealloc)},
    {Py_tp_methods, kSwapMethods},
    {Py_am_aiter, reinterpret_cast<void*>(self_iter)},
    {Py_am_anext, reinterpret_cast<void*>(swap_anext)},
    {Py_tp_doc, const_cast<char*>("A Python-exposed asynchronous stream that yields individual swaps instead of batches")},
    {0, nullptr},
};

PyType_Spec kArrowSpec = {"quorvane.QuorvaneArrowStream", sizeof(ArrowStreamObject), 0, Py_TPFLAGS_DEFAULT, kArrowSlots};
PyType_Spec kSwapSpec = {"quorvane.QuorvaneSwapStream", sizeof(SwapStreamObject), 0, Py_TPFLAGS_DEFAULT, kSwapSlots};

PyObject* allocate(PyTypeObject* type) { return type->tp_alloc(type, 0); }

}  // namespace

bool add_arrow_stream_type(PyObject* module) {
  // The type is created once, and a later module init reuses it and only adds it again.
  if (g_arrow_type == nullptr) g_arrow_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kArrowSpec));
  return g_arrow_type != nullptr &&
         PyModule_AddObjectRef(module, "QuorvaneArrowStream", reinterpret_cast<PyObject*>(g_arrow_type)) == 0;
}

bool add_swap_stream_type(PyObject* module) {
  if (g_swap_type == nullptr) g_swap_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSwapSpec));
  return g_swap_type != nullptr &&
         PyModule_AddObjectRef(module, "QuorvaneSwapStream", reinterpret_cast<PyObject*>(g_swap_type)) == 0;
}

PyObject* make_arrow_stream(stream::StreamQueuePtr queue, std::optional<stream::EventPipeline> pipeline,
                            std::optional<service::QuorvaneService> service) {
  // The type must already have been created by module init; tp_alloc zeroes the object, and state
  // is set before the object reaches Python.
  PyObject* obj = allocate(g_arrow_type);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<ArrowStreamObject*>(obj)->state =
      new StatePtr(std::make_shared<ReceiverState>(std::move(queue), std::move(pipeline), std::move(service)));
  return obj;
}

// arrow_stream must be a QuorvaneArrowStream, because state_of casts it without a check; reading
// both streams interleaves them on the same queue and lock.
PyObject* make_swap_stream(PyObject* arrow_stream) {
  PyObject* obj = allocate(g_swap_type);
  if (obj == nullptr) return nullptr;
  auto* swap = reinterpret_cast<SwapStreamObject*>(obj);
  swap->state = new StatePtr(state_of(arrow_stream));
  swap->buffer = new BufferPtr(std::make_shared<SwapBuffer>());
  return obj;
}

}  // namespace quorvane::py
