#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "chain/bytes.hpp"
#include "runtime/async_queue.hpp"
#include "columns/arrow_batch.hpp"

namespace quorvane::stream {

// The chain changed below what a stream delivered: rows of blocks from
// `first_block` on are no longer canonical. `replaced`: the blocks delivered
// before, by number and hash, ascending. Only runs that follow the head send it.
struct Reorg {
  std::uint64_t first_block = 0;
  std::vector<std::pair<std::uint64_t, chain::Hash32>> replaced;
};

// Every block up to and including `block` has been delivered (its rows, or
// its error). Sent after each range only to runs that ask for it, so that a
// reader can record how far it got, blocks without swaps included.
struct Checkpoint {
  std::uint64_t block = 0;
};

// One item of a stream: a record batch, an error message, a reorganisation or
// a checkpoint. There is no end marker; the stream ends when its task closes
// the sending end.
struct StreamItem {
  std::variant<RecordBatch, std::string, Reorg, Checkpoint> content;
};

using StreamQueue = runtime::AsyncQueue<StreamItem>;
using StreamQueuePtr = std::shared_ptr<StreamQueue>;

}  // namespace quorvane::stream
