#pragma once
// The batch stream: all swaps of a block range as Arrow record batches, several
// chunks of the range worked on at once, delivered in completion order.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "event_pipeline.hpp"
#include "service/quorvane_service.hpp"
#include "stream_item.hpp"

namespace quorvane::stream {

namespace asio = boost::asio;

struct BatchStreamRequest {
  std::vector<std::string> protocols;
  std::uint64_t from_block = 0;
  std::uint64_t to_block = 0;
  std::optional<std::string> address;
  std::optional<std::uint64_t> batch_size;
  std::vector<std::string> rpc_urls;
  std::optional<bool> enrich_timestamps;
  std::optional<bool> enrich_usd;
  std::optional<std::uint64_t> max_concurrent_chunks;
  std::optional<std::vector<std::string>> routers;
};

// Why a stream could not start: a bad argument (ValueError in Python) or a failed
// set-up step (RuntimeError).
struct EntryError {
  enum class Kind { Value, Runtime } kind = Kind::Runtime;
  std::string message;
};

struct BatchStream {
  StreamQueuePtr queue;
  EventPipeline pipeline;
  service::QuorvaneService service;
};

// Checks the request, builds and warms up a service of its own, starts the stream
// task in the background and returns its receiving side.
boost::asio::awaitable<Result<BatchStream, EntryError>> stream_dex_swaps(BatchStreamRequest request);

// Blocks per chunk and chunks in flight for a configuration's streaming mode.
std::pair<std::uint64_t, std::uint64_t> chunking_for(const QuorvaneConfig& config);

}  // namespace quorvane::stream
