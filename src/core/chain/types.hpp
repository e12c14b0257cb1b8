#pragma once
// Chain records as the system reads them from JSON-RPC answers.
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "bytes.hpp"

namespace quorvane::chain {

struct Log {
  Address address{};
  // Inline: a log has at most four topics, and logs come by the hundred thousand.
  boost::container::small_vector<Hash32, 4> topics;
  Bytes data;
  std::optional<std::uint64_t> block_number;
  std::optional<Hash32> transaction_hash;
  std::optional<std::uint64_t> log_index;
  // Taken out of the chain by a reorganisation: no longer an event.
  bool removed = false;

  bool operator==(const Log&) const = default;
};

struct Block {
  std::uint64_t number = 0;
  std::uint64_t timestamp = 0;
};

struct Transaction {
  Hash32 hash{};
  Address from{};
  std::optional<Address> to;  // absent for a contract creation
};

// eth_getLogs criteria: an inclusive block range, an optional emitting contract and
// an optional set of accepted first topics.
struct LogFilter {
  std::uint64_t from_block = 0;
  std::uint64_t to_block = 0;
  std::optional<Address> address;
  std::vector<Hash32> topic0;

  LogFilter with_range(std::uint64_t from, std::uint64_t to) const {
    LogFilter f = *this;
    f.from_block = from;
    f.to_block = to;
    return f;
  }
};

}  // namespace quorvane::chain
