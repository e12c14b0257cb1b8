// eth_getBlockByNumber results as the bulk path reads them: the block's time and
// its transactions' parties. The input is the result's JSON; the block asked for
// is the number it states (or 0 when it states none), and the next one.
#include <boost/json/parse.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bulk/chain_reads.hpp"
#include "chain/hex.hpp"
#include "fuzz_check.hpp"

namespace json = boost::json;
using namespace quorvane;

namespace {

void check_block(const json::value& doc, std::uint64_t number) {
  auto block = bulk::parse_block(doc, number);
  if (!block.ok()) {
    FUZZ_CHECK(!doc.is_null());
    FUZZ_CHECK(!block.error().message().empty());
    return;
  }
  if (!block.value()) {
    FUZZ_CHECK(doc.is_null());
    return;
  }
  const auto& info = *block.value();
  FUZZ_CHECK(info.number == number);
  FUZZ_CHECK(info.timestamp >= 0);
  const auto* txs = doc.as_object().if_contains("transactions");
  FUZZ_CHECK(info.transactions.size() <= (txs != nullptr && txs->is_array() ? txs->get_array().size() : 0));
  FUZZ_CHECK(std::is_sorted(info.transactions.begin(), info.transactions.end(),
                            [](const auto& a, const auto& b) { return a.hash < b.hash; }));
  for (const auto& tx : info.transactions) {
    const auto* found = info.find(tx.hash);
    FUZZ_CHECK(found != nullptr && found->hash == tx.hash);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::parse_options options;
  options.max_depth = 32;
  json::error_code ec;
  const json::value doc = json::parse(json::string_view(reinterpret_cast<const char*>(data), size), ec, {}, options);
  if (ec) return 0;

  std::uint64_t number = 0;
  if (const auto* obj = doc.if_object()) {
    if (const auto* n = obj->if_contains("number"); n != nullptr && n->is_string()) {
      number = chain::parse_quantity(n->get_string()).value_or(0);
    }
  }
  check_block(doc, number);
  // Any other block than the one asked for is refused: it would date other swaps.
  if (number != UINT64_MAX) {
    auto other = bulk::parse_block(doc, number + 1);
    FUZZ_CHECK(!other.ok() || !other.value());
  }
  return 0;
}
