#pragma once
// Waiting for core work from a synchronous Python call (the Client constructor, a
// stream's start). The interpreter lock is let go while waiting, so other Python
// threads run on; signals are checked between short waits, so Ctrl-C cancels the
// work and raises KeyboardInterrupt instead of hanging in a connection check.
#include "py_ref.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"

namespace quorvane::py {

// The work's value, or nothing with a Python error set (KeyboardInterrupt or any
// exception a signal handler raised). An exception thrown by the work propagates.
template <typename T>
std::optional<T> wait_releasing_gil(boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto strand = runtime::get().strand();
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::future<T> future = asio::co_spawn(strand, std::move(work),
                                         asio::bind_cancellation_slot(signal->slot(), asio::use_future));
  auto wait = [&](std::chrono::milliseconds d) {
    std::future_status status;
    Py_BEGIN_ALLOW_THREADS status = future.wait_for(d);
    Py_END_ALLOW_THREADS return status == std::future_status::ready;
  };
  while (!wait(std::chrono::milliseconds(50))) {
    if (PyErr_CheckSignals() != 0) {
      // The signal is emitted on the strand the work runs on; the work then ends at
      // its next suspension. Its outcome no longer matters; it gets a few seconds.
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
      // The work's cancellation handler lives in the signal's slot: if the work has
      // not ended yet, the signal must outlive it, so it is kept for good.
      if (!wait(std::chrono::seconds(5))) new std::shared_ptr<asio::cancellation_signal>(signal);
      return std::nullopt;
    }
  }
  return future.get();
}

}  // namespace quorvane::py
