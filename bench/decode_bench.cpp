// Logs per second from eth_getLogs answer text to SwapEvent records, per core,
// for Uniswap V2 and V3 answers shaped like a node's (every field a node sends,
// ~50 pools, a handful of senders and recipients). Beside it, the same text only
// parsed into logs: the ceiling the decoders can reach.
//
// The answers are crafted here, with the event topics written out as literals
// (not taken from the code under test), and each run checks that every log
// came out as one record, so a benchmark that silently skipped logs would fail.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <sys/resource.h>
#include <string>
#include <string_view>
#include <vector>

#include "columns/swap_row_columns.hpp"
#include "parse_address.hpp"
#include "rpc/swap_answer.hpp"
#include "swaps/swap_row.hpp"
#include "protocols/uniswap_v2.hpp"
#include "protocols/uniswap_v3.hpp"
#include "rpc/log_json.hpp"

namespace {

namespace v2 = quorvane::protocols::uniswap_v2;
namespace v3 = quorvane::protocols::uniswap_v3;

// keccak256 of the event signatures, as published for the Uniswap contracts.
constexpr std::string_view kV2Topic = "0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822";
constexpr std::string_view kV3Topic = "0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67";

constexpr int kPools = 50;
constexpr int kSenders = 4;      // routers and aggregators
constexpr int kRecipients = 12;  // end users
constexpr int kLogsPerBlock = 8;

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state ^ (state >> 29);
  }
};

constexpr char kLower[] = "0123456789abcdef";

void append_hex_bytes(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kLower[bytes[i] >> 4]);
    out.push_back(kLower[bytes[i] & 0x0f]);
  }
}

std::string random_hex(Rng& rng, std::size_t bytes) {
  std::string out = "0x";
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<std::uint8_t>(rng.next() >> 24);
    append_hex_bytes(out, &b, 1);
  }
  return out;
}

std::string quantity(std::uint64_t v) {
  if (v == 0) return "0x0";
  std::string digits;
  while (v) {
    digits.insert(digits.begin(), kLower[v & 0xf]);
    v >>= 4;
  }
  return "0x" + digits;
}

using Word = std::array<std::uint8_t, 32>;

// A 256-bit word from a value below 2^128, optionally negated (two's complement).
Word word(unsigned __int128 value, bool negative = false) {
  Word w{};
  for (int i = 31; i >= 16; --i) {
    w[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  if (negative) {
    int carry = 1;
    for (int i = 31; i >= 0; --i) {
      const int v = static_cast<std::uint8_t>(~w[static_cast<std::size_t>(i)]) + carry;
      w[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
      carry = v >> 8;
    }
  }
  return w;
}

// A token amount as pools see them: 6 or 18 decimals, a few units to a few
// thousand units.
unsigned __int128 amount(Rng& rng) {
  const bool eighteen = rng.next() & 1;
  const unsigned __int128 units = 1 + rng.next() % 5000;
  const unsigned __int128 frac = rng.next() % 1'000'000;
  return eighteen ? units * 1'000'000'000'000'000'000ULL + frac * 1'000'000'000'000ULL : units * 1'000'000 + frac;
}

std::string address_topic(const std::string& address) { return "0x000000000000000000000000" + address.substr(2); }

// The whole JSON-RPC answer of an eth_getLogs call holding `count` Swap logs.
std::string answer_text(bool v3_logs, std::size_t count) {
  Rng rng{v3_logs ? 0x5eed3ULL : 0x5eed2ULL};
  std::vector<std::string> pools, senders, recipients;
  for (int i = 0; i < kPools; ++i) pools.push_back(random_hex(rng, 20));
  for (int i = 0; i < kSenders; ++i) senders.push_back(random_hex(rng, 20));
  for (int i = 0; i < kRecipients; ++i) recipients.push_back(random_hex(rng, 20));

  std::string out = R"({"jsonrpc":"2.0","id":7,"result":[)";
  out.reserve(count * 1100);
  std::string block_hash, tx_hash;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t block = 19'000'000 + i / kLogsPerBlock;
    if (i % kLogsPerBlock == 0) block_hash = random_hex(rng, 32);
    // Now and then two swaps share a transaction (a multi-hop route).
    if (i == 0 || rng.next() % 4 != 0) tx_hash = random_hex(rng, 32);
    const std::string& pool = pools[rng.next() % kPools];
    const std::string& sender = senders[rng.next() % kSenders];
    const std::string& recipient = recipients[rng.next() % kRecipients];

    std::vector<Word> data;
    const bool zero_for_one = rng.next() & 1;
    const auto in = amount(rng), out_amount = amount(rng);
    if (!v3_logs) {
      // amount0In, amount1In, amount0Out, amount1Out
      data = zero_for_one ? std::vector<Word>{word(in), word(0), word(0), word(out_amount)}
                          : std::vector<Word>{word(0), word(in), word(out_amount), word(0)};
    } else {
      // amount0, amount1 (the pool's view: paid in positive, paid out negative),
      // sqrtPriceX96 (uint160), liquidity (uint128), tick (int24, often negative)
      const unsigned __int128 sqrt_price =
          (static_cast<unsigned __int128>(rng.next() % (1ULL << 48)) << 64) | rng.next();
      const unsigned __int128 liquidity = (static_cast<unsigned __int128>(rng.next() % (1ULL << 20)) << 64) | rng.next();
      const unsigned __int128 tick_abs = rng.next() % 200'000;
      data = {word(in, !zero_for_one), word(out_amount, zero_for_one), word(sqrt_price), word(liquidity),
              word(tick_abs, rng.next() & 1)};
    }

    if (i > 0) out += ',';
    out += R"({"address":")";
    out += pool;
    out += R"(","topics":[")";
    out += v3_logs ? kV3Topic : kV2Topic;
    out += R"(",")";
    out += address_topic(sender);
    out += R"(",")";
    out += address_topic(recipient);
    out += R"("],"data":"0x)";
    for (const auto& w : data) append_hex_bytes(out, w.data(), w.size());
    out += R"(","blockHash":")";
    out += block_hash;
    out += R"(","blockNumber":")";
    out += quantity(block);
    out += R"(","blockTimestamp":")";
    out += quantity(1'710'000'000 + (block - 19'000'000) * 12);
    out += R"(","transactionHash":")";
    out += tx_hash;
    out += R"(","transactionIndex":")";
    out += quantity(i % kLogsPerBlock);
    out += R"(","logIndex":")";
    out += quantity(i % kLogsPerBlock * 3 + 1);
    out += R"(","removed":false})";
  }
  out += "]}";
  return out;
}

const std::string& cached_answer(bool v3_logs, std::size_t count) {
  // Built once per shape: building is slower than what is measured. A map, so
  // references handed out stay valid as shapes are added.
  static std::map<std::pair<bool, std::size_t>, std::string> answers;
  const auto key = std::make_pair(v3_logs, count);
  auto found = answers.find(key);
  if (found == answers.end()) found = answers.emplace(key, answer_text(v3_logs, count)).first;
  return found->second;
}

void report(benchmark::State& state, std::size_t logs, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * logs));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["answer_bytes_per_log"] = static_cast<double>(bytes) / static_cast<double>(logs);
}

// Answer text to chain::Log records only.
void BM_ParseAnswer(benchmark::State& state, bool v3_logs) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string& text = cached_answer(v3_logs, count);
  for (auto _ : state) {
    auto logs = quorvane::rpc::logs_from_answer(text);
    if (!logs.ok() || logs->size() != count) {
      state.SkipWithError("answer did not parse into every log");
      return;
    }
    benchmark::DoNotOptimize(logs->data());
  }
  report(state, count, text.size());
}

// Decodes the logs; false (the benchmark marked failed) unless all `count` logs
// of the answer became records.
bool decode_every_log(benchmark::State& state, const std::vector<quorvane::chain::Log>& logs, bool v3_logs,
                      std::size_t count) {
  auto swaps = v3_logs ? v3::extract_swaps(logs) : v2::extract_swaps(logs);
  benchmark::DoNotOptimize(swaps.data());
  if (swaps.size() == count) return true;
  state.SkipWithError("not every log decoded into a swap");
  return false;
}

// Answer text to SwapEvent records: what a stream chunk does with each answer.
void BM_AnswerToSwaps(benchmark::State& state, bool v3_logs) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string& text = cached_answer(v3_logs, count);
  for (auto _ : state) {
    auto logs = quorvane::rpc::logs_from_answer(text);
    if (!logs.ok()) {
      state.SkipWithError("answer did not parse");
      return;
    }
    if (!decode_every_log(state, *logs, v3_logs, count)) return;
  }
  report(state, count, text.size());
}

// Parsed logs to SwapEvent records only: the decoders' own share.
void BM_LogsToSwaps(benchmark::State& state, bool v3_logs) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string& text = cached_answer(v3_logs, count);
  auto logs = quorvane::rpc::logs_from_answer(text);
  if (!logs.ok()) {
    state.SkipWithError("answer did not parse");
    return;
  }
  for (auto _ : state) {
    if (!decode_every_log(state, *logs, v3_logs, count)) return;
  }
  report(state, count, text.size());
}

// Page faults of the process so far. Whether the ~6 MB a batch of 10,000 rows
// allocates is faulted in afresh each iteration depends on glibc's trim
// threshold, which moves with the process's allocation history: the counter
// tells the two regimes apart (~1,500 faults a batch against ~0), as the
// timing alone cannot.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Answer text to Arrow columns on the bulk path: swap rows read straight from the
// text (as the bulk extractor reads each answer), ordered, and
// the bulk columns written with every row's pool tokens and factory, metadata and
// block known (the facts are looked up, not fetched, as in a run with warm caches).
void BM_AnswerToBulkColumns(benchmark::State& state, bool v3_logs) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string& text = cached_answer(v3_logs, count);
  quorvane::swaps::TokenFacts t0, t1;
  t0.checksum = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
  t0.address = *quorvane::parse_address(t0.checksum);
  t0.symbol = "USDC";
  t0.decimals = 6;
  t1.checksum = "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2";
  t1.address = *quorvane::parse_address(t1.checksum);
  t1.symbol = "WETH";
  t1.decimals = 18;
  quorvane::swaps::BlockInfo block;
  block.timestamp = 1'710'000'000;
  // Every pool confirmed by its factory, so every row is valued.
  const auto factory = *quorvane::parse_address("0x5C69bEe701ef814a2B6a3EDD4B1652CB9cc5aA6f");
  const quorvane::columns::ColumnOptions options;
  const long faults_before = minor_faults();
  for (auto _ : state) {
    auto answer = quorvane::rpc::read_swap_answer(text);
    if (!answer.ok()) {
      state.SkipWithError("answer did not parse");
      return;
    }
    std::vector<quorvane::swaps::SwapRow>& rows = answer->rows;
    quorvane::swaps::order_and_dedupe(rows);
    std::vector<quorvane::swaps::RowFacts> facts(rows.size(), quorvane::swaps::RowFacts{&block, &t0, &t1, 2500.0, &factory});
    auto batch = quorvane::columns::write_columns(rows, facts, options);
    if (!batch.ok() || static_cast<std::size_t>(batch->num_rows()) != count) {
      state.SkipWithError("not every log became a row");
      return;
    }
    benchmark::DoNotOptimize(batch->column(0).buffer(1));
  }
  report(state, count, text.size());
  state.counters["page_faults_per_batch"] =
      static_cast<double>(minor_faults() - faults_before) / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_AnswerToBulkColumns, v2, false)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerToBulkColumns, v3, true)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseAnswer, v2, false)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseAnswer, v3, true)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerToSwaps, v2, false)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerToSwaps, v3, true)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LogsToSwaps, v2, false)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LogsToSwaps, v3, true)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
