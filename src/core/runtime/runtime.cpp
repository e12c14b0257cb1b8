#include "runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace quorvane::runtime {

Runtime::Runtime(std::size_t threads) : context_(static_cast<int>(threads)), threads_(threads) {
  for (std::size_t i = 0; i < threads_; ++i) {
    std::thread([this] {
      auto guard = asio::make_work_guard(context_);
      for (;;) {
        try {
          context_.run();
          break;
        } catch (...) {
          // A handler that throws must not take the whole runtime down with it.
        }
      }
    }).detach();
  }
}

Runtime& get() {
  static Runtime* runtime = new Runtime(std::max(1u, std::thread::hardware_concurrency()));
  return *runtime;
}

}  // namespace quorvane::runtime
