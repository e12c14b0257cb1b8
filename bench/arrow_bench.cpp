// Records per second into Arrow batches, for fully enriched records with
// realistic text sizes (checksummed addresses, transaction hashes, raw amounts).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "columns/arrow_batch.hpp"

namespace {

using quorvane::SwapEvent;

// Builds "0x" followed by `digits` characters by stepping a 64-bit linear congruential generator,
// so the same seed always gives the same text; mixing upper and lower case a–f makes it look like
// a checksummed address.
std::string hex_text(std::size_t digits, std::uint64_t seed) {
  static constexpr char kDigits[] = "0123456789abcdefABCDEF";
  std::string text = "0x";
  for (std::size_t i = 0; i < digits; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the generator's high bits, since the low bits of such a generator cycle quickly; % 22
    // can pick any character of the table.
    text.push_back(kDigits[(seed >> 33) % 22]);
  }
  return text;
}

std::vector<SwapEvent> enriched_records(std::size_t count) {
  std::vector<SwapEvent> records;
  records.reserve(count);
  const std::string weth = "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2";
  const std::string usdc = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
  for (std::size_t i = 0; i < count; ++i) {
    // The block advances every 8 records, the log index runs 0–7 within it, and the pool changes
    // every 16 records: i = 17 gives block 18,000,002, log index 1 and pool seed 1.
    SwapEvent e = SwapEvent::make(18'000'000 + i / 8, hex_text(64, i), i % 8, i % 2 ? "uniswap_v2" : "uniswap_v3",
                                  hex_text(40, i / 16));
    // Blocks are 12 seconds apart: i = 17 gives 1,700,000,000 + 2 × 12 = 1,700,000,024.
    e.block_timestamp = 1'700'000'000 + static_cast<std::int64_t>(i / 8) * 12;
    e.taker = hex_text(40, i * 7);
    e.recipient = hex_text(40, i * 11);
    e.token0_address = usdc;
    e.token1_address = weth;
    e.token0_symbol = "USDC";
    e.token1_symbol = "WETH";
    e.token0_decimals = 6;
    e.token1_decimals = 18;
    // Odd records buy WETH with USDC; even records do the reverse.
    e.token_bought_address = i % 2 ? weth : usdc;
    e.token_sold_address = i % 2 ? usdc : weth;
    e.token_bought_symbol = i % 2 ? "WETH" : "USDC";
    e.token_sold_symbol = i % 2 ? "USDC" : "WETH";
    // The bought amount is above 10^18, so its raw text has at least 19 digits.
    e.token_bought_amount_raw = std::to_string(1'000'000'000'000'000'000ULL + i * 12345);
    e.token_sold_amount_raw = std::to_string(2'500'000'000ULL + i);
    e.token_bought_amount = 1.0 + static_cast<double>(i) * 1e-6;
    e.token_sold_amount = 2500.0 + static_cast<double>(i);
    e.tx_from = hex_text(40, i * 13);
    e.tx_to = hex_text(40, i * 17);
    e.value_usd = 2500.0 + static_cast<double>(i);
    e.value_usd_method = "chainlink_weth";
    records.push_back(std::move(e));
  }
  return records;
}

void BM_CreateBatch(benchmark::State& state) {
  // The records are built before the timed loop, so only batch creation is measured.
  const auto records = enriched_records(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto batch = quorvane::create_batch_from_swap_events(records);
    benchmark::DoNotOptimize(batch);
  }
  // Reports records per second as iterations times the record count.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateBatch)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);

// The whole C-side hand-over: build, export as a stream, read schema and batch
// as a consumer does, release everything.
void BM_CreateAndStreamBatch(benchmark::State& state) {
  const auto records = enriched_records(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto batch = quorvane::create_batch_from_swap_events(records);
    ArrowArrayStream stream = quorvane::export_batch_stream(std::move(batch).value());
    ArrowSchema schema{};
    ArrowArray array{};
    // The consumer reads the schema first, then one batch, and releases the array and schema
    // before the stream.
    stream.get_schema(&stream, &schema);
    stream.get_next(&stream, &array);
    benchmark::DoNotOptimize(array.children);
    array.release(&array);
    schema.release(&schema);
    stream.release(&stream);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateAndStreamBatch)->Arg(1000);

}  // namespace
