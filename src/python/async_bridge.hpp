#pragma once
// Turns work on the process runtime into asyncio futures: the future is made on the
// caller's running loop, the result is delivered with call_soon_threadsafe inside
// the caller's context, and cancelling the future abandons the work.
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "py_ref.hpp"

namespace quorvane::py {

// Called with the interpreter lock held; returns a new reference, or null with a
// Python error set (which becomes the future's exception).
using Deliver = std::function<PyObject*()>;
using Work = std::function<boost::asio::awaitable<Deliver>()>;
// Called with the interpreter lock held, on the loop, when a value arrived for a
// future that was already done (cancelled, typically by a timeout): the borrowed
// value (or exception, when `ok` is false) would otherwise be lost.
using Undelivered = std::function<void(bool ok, PyObject* value)>;

// Returns the future (new reference), or null with asyncio's RuntimeError set when no
// loop runs in this thread; then `work` is never started. The Deliver function and
// everything it holds live until the future is settled or the value is handed to
// `undelivered`, so a lock it holds orders this call before the next.
PyObject* spawn_awaitable(Work work, Undelivered undelivered = {});

bool interpreter_finalizing();
// Stops all deliveries to Python; called when the interpreter begins to exit.
void begin_shutdown();

}  // namespace quorvane::py
