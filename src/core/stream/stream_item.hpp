#pragma once
#include <memory>
#include <string>
#include <variant>

#include "runtime/async_queue.hpp"
#include "columns/arrow_batch.hpp"

namespace quorvane::stream {

// One item of a stream: a record batch or an error message. There is no end marker;
// the stream ends when its task closes the sending end.
struct StreamItem {
  std::variant<RecordBatch, std::string> content;
};

using StreamQueue = runtime::AsyncQueue<StreamItem>;
using StreamQueuePtr = std::shared_ptr<StreamQueue>;

}  // namespace quorvane::stream
