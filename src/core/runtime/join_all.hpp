#pragma once
// Runs awaitables concurrently and collects their results in input order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace quorvane::runtime {

namespace asio = boost::asio;

namespace detail {
template <typename T>
using JoinChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

template <typename T>
asio::awaitable<void> join_task(asio::awaitable<T> op, std::size_t index, std::shared_ptr<std::vector<std::optional<T>>> out,
                                std::shared_ptr<JoinChannel<T>> channel) {
  (*out)[index].emplace(co_await std::move(op));
  channel->try_send(boost::system::error_code{}, index);
}
}  // namespace detail

// Every operation starts at once; the results come back in the order given. The
// operations must not throw (errors are values here).
template <typename T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> ops) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t n = ops.size();
  auto out = std::make_shared<std::vector<std::optional<T>>>(n);
  auto channel = std::make_shared<detail::JoinChannel<T>>(executor, n);
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(executor, detail::join_task<T>(std::move(ops[i]), i, out, channel), asio::detached);
  }
  for (std::size_t i = 0; i < n; ++i) co_await channel->async_receive(asio::use_awaitable);
  std::vector<T> results;
  results.reserve(n);
  for (auto& r : *out) results.push_back(std::move(*r));
  co_return results;
}

}  // namespace quorvane::runtime
