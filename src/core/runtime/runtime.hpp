#pragma once
// The process-wide asynchronous runtime: one io_context run by one thread per core,
// created on first use and never shut down (the module may be unloaded only with
// the process, and joining threads during interpreter exit would deadlock).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quorvane::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  // A fresh strand. Every top-level task is spawned on one: the tasks and branches
  // it starts inherit it, so cancellation inside one operation tree never races
  // across threads.
  asio::any_io_executor strand() { return asio::make_strand(context_.get_executor()); }
  std::size_t threads() const { return threads_; }

 private:
  friend Runtime& get();
  explicit Runtime(std::size_t threads);
  asio::io_context context_;
  std::size_t threads_;
};

// The runtime, started on the first call.
Runtime& get();

}  // namespace quorvane::runtime
