// What the bulk path reads of a block besides the block itself: a transaction
// read by hash (eth_getTransactionByHash) and a block's receipts
// (eth_getBlockReceipts), and the transaction count of a header. The input is
// a result's JSON; the transaction asked for is the hash it states, the block
// the number its first receipt states (0 when none does), and each another.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>

#include "bulk/chain_reads.hpp"
#include "chain/hex.hpp"
#include "fuzz_check.hpp"

namespace json = boost::json;
using namespace quorvane;

namespace {

std::uint64_t number_in(const json::value& v) {
  const auto* obj = v.if_object();
  const auto* n = obj != nullptr ? obj->if_contains("blockNumber") : nullptr;
  return n != nullptr && n->is_string() ? chain::parse_quantity(n->get_string()).value_or(0) : 0;
}

void check_transaction(const json::value& doc) {
  chain::Hash32 hash{};
  if (const auto* obj = doc.if_object()) {
    if (const auto* h = obj->if_contains("hash"); h != nullptr && h->is_string()) {
      (void)chain::from_hex_exact(h->get_string(), hash);
    }
  }
  auto seen = bulk::parse_transaction(doc, hash);
  if (!seen.ok()) {
    FUZZ_CHECK(!doc.is_null() && !seen.error().message().empty());
  } else if (!seen.value()) {
    FUZZ_CHECK(doc.is_null());
  } else {
    FUZZ_CHECK(seen.value()->parties.hash == hash);
    FUZZ_CHECK(seen.value()->block == number_in(doc));
    FUZZ_CHECK(seen.value()->bytes > 0);
  }
  // Another transaction than the one asked for is refused.
  hash[31] ^= 1;
  auto other = bulk::parse_transaction(doc, hash);
  FUZZ_CHECK(!other.ok() || !other.value());
}

void check_receipts(const json::value& doc) {
  const auto* list = doc.if_array();
  const std::uint64_t number = list != nullptr && !list->empty() ? number_in(list->front()) : 0;
  auto receipts = bulk::parse_receipts(doc, number);
  if (receipts.ok() && receipts.value()) {
    FUZZ_CHECK(list != nullptr && receipts.value()->size() == list->size());
    for (const auto& seen : *receipts.value()) FUZZ_CHECK(seen.block == number);
  } else if (receipts.ok()) {
    FUZZ_CHECK(doc.is_null());
  }
  // Receipts of another block are refused.
  if (number != UINT64_MAX) {
    auto other = bulk::parse_receipts(doc, number + 1);
    FUZZ_CHECK(!other.ok() || !other.value() || other.value()->empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::parse_options options;
  options.max_depth = 32;
  json::error_code ec;
  const json::value doc = json::parse(json::string_view(reinterpret_cast<const char*>(data), size), ec, {}, options);
  if (ec) return 0;
  check_transaction(doc);
  check_receipts(doc);
  const auto count = bulk::transaction_count(doc);
  const auto* obj = doc.if_object();
  const auto* txs = obj != nullptr ? obj->if_contains("transactions") : nullptr;
  FUZZ_CHECK(count.has_value() == (txs != nullptr && txs->is_array()));
  if (count) FUZZ_CHECK(*count == txs->get_array().size());
  (void)bulk::transactions_bytes(doc);
  return 0;
}
