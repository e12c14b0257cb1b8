#include "async_bridge.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>
#include <memory>

#include "runtime/runtime.hpp"

namespace quorvane::py {

namespace asio = boost::asio;

namespace {
// Set when the interpreter starts to exit: from then on nothing is delivered.
std::atomic<bool> g_shutting_down{false};
}  // namespace

void begin_shutdown() { g_shutting_down.store(true); }

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// One awaitable in flight. Python references are only touched with the lock held.
struct PendingCall {
  explicit PendingCall(Strand s) : strand(std::move(s)) {}
  ~PendingCall() {
    // Normally released by `finish`; otherwise only safe to drop with the lock.
    if (loop == nullptr && future == nullptr && context == nullptr) return;
    if (g_shutting_down.load() || interpreter_finalizing()) return;  // leak rather than touch a dying interpreter
    PyGILState_STATE gil = PyGILState_Ensure();
    release();
    PyGILState_Release(gil);
  }
  void release() {
    Py_CLEAR(loop);
    Py_CLEAR(future);
    Py_CLEAR(context);
  }

  Strand strand;
  asio::cancellation_signal signal;
  Undelivered undelivered;
  Deliver keep;  // the delivered work's state, let go once the future is settled
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
};

PyObject* g_deliver_fn = nullptr;

void destroy_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<PendingCall>*>(PyCapsule_GetPointer(capsule, "quorvane.pending"));
}

std::shared_ptr<PendingCall> pending_of(PyObject* capsule) {
  return *static_cast<std::shared_ptr<PendingCall>*>(PyCapsule_GetPointer(capsule, "quorvane.pending"));
}

PyObject* capsule_for(const std::shared_ptr<PendingCall>& pending) {
  return PyCapsule_New(new std::shared_ptr<PendingCall>(pending), "quorvane.pending", destroy_capsule);
}

// Runs on the loop: settles the future unless it was cancelled or settled meanwhile,
// in which case the value goes to the call's `undelivered` hook instead of nowhere.
PyObject* deliver_to_future(PyObject*, PyObject* args) {
  PyObject *future = nullptr, *ok = nullptr, *value = nullptr, *capsule = nullptr;
  if (!PyArg_ParseTuple(args, "OOOO", &future, &ok, &value, &capsule)) return nullptr;
  auto pending = pending_of(capsule);
  // Whatever happens below, the work's state goes once this returns.
  struct Settle {
    PendingCall& call;
    ~Settle() { Deliver released = std::move(call.keep); }
  } settle{*pending};
  PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) {
    if (pending->undelivered) pending->undelivered(ok == Py_True, value);
    Py_RETURN_NONE;
  }
  PyRef method = PyRef::steal(PyUnicode_FromString(ok == Py_True ? "set_result" : "set_exception"));
  if (!method) return nullptr;
  // One argument, even when the value is itself a tuple.
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(future, method.get(), value));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// Done-callback of the future: a cancelled future stops the work.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get())) {
    auto pending = pending_of(capsule);
    asio::post(pending->strand, [pending] { pending->signal.emit(asio::cancellation_type::terminal); });
  }
  Py_RETURN_NONE;
}

PyMethodDef kDeliverDef = {"_deliver", deliver_to_future, METH_VARARGS, nullptr};
PyMethodDef kCancelDef = {"_on_done", on_future_done, METH_O, nullptr};

bool ensure_helpers() {
  if (g_deliver_fn == nullptr) g_deliver_fn = PyCFunction_New(&kDeliverDef, nullptr);
  return g_deliver_fn != nullptr;
}

// Results are handed to Python from one thread of their own, so that no runtime
// thread ever waits for the interpreter lock (a caller blocking in a constructor
// with the lock held needs the runtime to make progress). A plain std::thread: when
// the interpreter ends it while it waits for the lock, the thread is unwound, and
// that unwinding must not meet a catch-all (asio's thread_pool has one).
asio::io_context& delivery_context() {
  static auto* context = [] {
    auto* ctx = new asio::io_context(1);
    std::thread([ctx] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    }).detach();
    return ctx;
  }();
  return *context;
}

// Hands the outcome to the loop; with no `deliver`, only lets go of the references.
// Raw references on purpose: if the interpreter ends this thread inside a call, no
// destructor may touch Python objects while the stack unwinds.
void finish(const std::shared_ptr<PendingCall>& pending, Deliver deliver) {
  if (g_shutting_down.load() || interpreter_finalizing()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* value = deliver();
  bool ok = value != nullptr;
  if (!ok) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the operation ended without a result");
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (tb != nullptr && exc != nullptr) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    value = exc;
  }
  bool handed_over = false;
  if (value != nullptr && pending->loop != nullptr) {
    pending->keep = std::move(deliver);
    PyObject* method = PyObject_GetAttrString(pending->loop, "call_soon_threadsafe");
    PyObject* capsule = capsule_for(pending);
    PyObject* args = capsule == nullptr ? nullptr
                                        : Py_BuildValue("(OOOOO)", g_deliver_fn, pending->future,
                                                        ok ? Py_True : Py_False, value, capsule);
    PyObject* kwargs = Py_BuildValue("{s:O}", "context", pending->context);
    if (method != nullptr && args != nullptr && kwargs != nullptr) {
      PyObject* r = PyObject_Call(method, args, kwargs);
      handed_over = r != nullptr;
      Py_XDECREF(r);
    }
    // A closed loop refuses the call; nobody is left to receive the result.
    PyErr_Clear();
    Py_XDECREF(method);
    Py_XDECREF(capsule);
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    if (!handed_over) Deliver released = std::move(pending->keep);
  }
  Py_XDECREF(value);
  pending->release();
  Deliver released = std::move(deliver);
  PyGILState_Release(gil);
}

asio::awaitable<Deliver> run_work(Work work) { co_return co_await work(); }

}  // namespace

PyObject* spawn_awaitable(Work work, Undelivered undelivered) {
  if (!ensure_helpers()) return nullptr;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  if (!context) return nullptr;

  auto& rt = runtime::get();
  auto pending = std::make_shared<PendingCall>(asio::make_strand(rt.context().get_executor()));
  pending->loop = Py_NewRef(loop.get());
  pending->future = Py_NewRef(future.get());
  pending->context = Py_NewRef(context.get());
  pending->undelivered = std::move(undelivered);

  PyRef capsule = PyRef::steal(capsule_for(pending));
  if (!capsule) return nullptr;
  PyRef on_done = PyRef::steal(PyCFunction_New(&kCancelDef, capsule.get()));
  if (!on_done) return nullptr;
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
  if (!added) return nullptr;

  // The work runs on a strand so that a cancellation posted to it never races the
  // coroutine installing its cancellation handlers.
  auto completion = [pending](std::exception_ptr error, Deliver deliver) {
    if (error) {
      // Cancelled (the future is already done then, and the delivery is dropped) or
      // failed inside the runtime, which still settles the future.
      deliver = []() -> PyObject* {
        PyErr_SetString(PyExc_RuntimeError, "the operation was abandoned");
        return nullptr;
      };
    }
    asio::post(delivery_context(), [pending, deliver = std::move(deliver)]() mutable { finish(pending, std::move(deliver)); });
  };
  asio::co_spawn(pending->strand, run_work(std::move(work)),
                 asio::bind_cancellation_slot(pending->signal.slot(), std::move(completion)));
  return future.release();
}

}  // namespace quorvane::py
