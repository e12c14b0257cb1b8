/*
 * Reads the blocks that swap rows sit in, with each block's time, hash and the parties of its swap
 * transactions. read groups the rows' transaction hashes by block and sends a first round of
 * calls, a whole block or a header for each block. Blocks read by header then go through rounds of
 * follow-up calls: the whole block, its receipts, or each swap transaction by hash. send packs
 * every round into weighted batch arrays that are all in flight at once, and answer i always
 * belongs to call i. choice_ is fed the size of each answer so that later choices adapt. While it
 * knows no blocks yet, the run's first read goes ahead and the other reads wait for it.
 */
#include "bulk/block_reader.hpp"

#include <algorithm>

#include "bulk/chain_reads.hpp"
#include "chain/hex.hpp"
#include "endpoints/answer_checks.hpp"
#include "runtime/fan_out.hpp"

namespace quorvane::bulk {
namespace {

namespace json = boost::json;
using swaps::BlockInfo;
using Answers = std::vector<Result<json::value>>;
using Blocks = std::map<std::uint64_t, BlockInfo>;

constexpr const char* kReceipts = "eth_getBlockReceipts";
// Calls per batch array: small enough that a range's reads spread over
// several requests in flight, and a whole busy block weighs as several calls.
constexpr std::size_t kArrayWeight = 100;
// A full-block call counts four against kArrayWeight. An array holds 100 plain calls or 25 full
// ones; with 30 full calls, the 26th would bring the load to 104, so it opens a second array that
// ends up holding 5.
constexpr std::size_t kWholeBlockWeight = 4;

std::size_t weight(const rpc::RpcCall& call) {
  // A true second parameter asks for full transaction objects, the heavy answer; every other call
  // weighs 1.
  return call.method == "eth_getBlockByNumber" && call.params.size() > 1 && call.params[1] == true ? kWholeBlockWeight : 1;
}

// `calls` in arrays of bounded weight, all sent at once; results in order.
asio::awaitable<Result<Answers>> send(endpoints::EndpointPool& pool, std::vector<rpc::RpcCall> calls) {
  std::vector<asio::awaitable<Result<Answers>>> arrays;
  std::vector<rpc::RpcCall> array;
  std::size_t load = 0;
  for (auto& call : calls) {
    const auto w = weight(call);
    // A new array starts only once the current one holds something, so no array is ever sent
    // empty.
    if (!array.empty() && load + w > kArrayWeight) {
      arrays.push_back(pool.call_batch(std::move(array)));
      array = {};
      load = 0;
    }
    load += w;
    array.push_back(std::move(call));
  }
  if (!array.empty()) arrays.push_back(pool.call_batch(std::move(array)));
  auto sending = runtime::join_all(std::move(arrays));
  auto answered = co_await std::move(sending);
  Answers out;
  // The elements of calls were moved out one by one, but the vector keeps its size, so this
  // reserves one slot per call.
  out.reserve(calls.size());
  for (auto& a : answered) {
    // A failed array fails the whole send; errors of single calls stay inside their own Result.
    if (!a.ok()) co_return std::move(a).error();
    // Arrays are joined in the order they were built, so concatenating them keeps the answers in
    // call order.
    for (auto& r : *a) out.push_back(std::move(r));
  }
  co_return out;
}

ErrorReport failed(std::uint64_t block, const ErrorReport& why) {
  return why.wrap("block " + std::to_string(block) + " did not read: " + why.message());
}

// A transaction (or receipt) read apart from its block must sit in it: why not, or nothing.
std::optional<ErrorReport> misplaced(const SeenTransaction& seen, const BlockInfo& block) {
  const auto what = "transaction " + chain::to_hex(seen.parties.hash);
  if (seen.block != block.number) {
    return ErrorReport(ErrorCause::Decode, what + " is in block " + std::to_string(seen.block) + ", its swap in block " +
                                               std::to_string(block.number));
  }
  // A header without a hash skips this check; the block number has already been compared above.
  if (block.hash && seen.block_hash != block.hash) {
    return ErrorReport(ErrorCause::Decode, what + " names another block " + std::to_string(block.number) +
                                               " than its header (the chain moved between the reads)");
  }
  return std::nullopt;
}

// What a block still needs after its first answer.
struct Step {
  std::uint64_t block;
  BlockWay way;
};

}  // namespace

asio::awaitable<Result<Blocks>> BlockReader::read(const std::vector<swaps::SwapRow>& rows) {
  // The distinct swap transactions of every block.
  std::map<std::uint64_t, std::vector<chain::Hash32>> wanted;
  // A transaction with several swaps appears once per row. Sorting and removing duplicates asks
  // for each transaction once, and it is what the binary_search over receipts below relies on.
  for (const auto& r : rows) wanted[r.block].push_back(r.tx_hash);
  for (auto& [b, hashes] : wanted) {
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  }

  // The first read of the run goes ahead; the others wait until it has seen blocks.
  bool probe = false;
  if (!forced_ && !choice_.knows_blocks()) {
    // The mutex lets exactly one reader claim the probe. probing_ is never reset, so no later read
    // probes again.
    std::lock_guard lock(probe_mutex_);
    probe = !probing_;
    probing_ = true;
  }
  struct Done {
    std::shared_ptr<runtime::WatchState<bool>> probed;
    // Publishing on every exit, including error returns, means waiting reads are not held up until
    // their time-out.
    ~Done() {
      if (probed) probed->publish(true);
    }
  } done{probe ? probed_ : nullptr};
  if (!probe && !forced_ && !choice_.knows_blocks()) {
    const auto [finished, version] = probed_->snapshot();
    // The result of the wait is not checked: after 60 s the read goes on whether or not the probe
    // finished.
    if (!finished) co_await probed_->wait_past(version, std::chrono::seconds(60));
  }

  Blocks out;
  // First answers: whole blocks where that is cheapest, headers elsewhere.
  std::vector<rpc::RpcCall> calls;
  std::vector<std::pair<std::uint64_t, bool>> first;  // block, whole
  for (const auto& [b, hashes] : wanted) {
    const bool whole = forced_ ? *forced_ == BlockWay::Full : choice_.whole_at_once(hashes.size());
    calls.push_back(whole ? block_call(b) : header_call(b));
    first.emplace_back(b, whole);
  }
  auto sending = send(*pool_, std::move(calls));
  auto answers = co_await std::move(sending);
  if (!answers.ok()) co_return std::move(answers).error();
  std::vector<Step> steps;
  // first and the answers share their order, because send keeps call order.
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto [b, whole] = first[i];
    const auto& answer = (*answers)[i];
    if (!answer.ok()) co_return failed(b, answer.error());
    auto info = parse_block(*answer, b);
    if (!info.ok()) co_return failed(b, info.error());
    // parse_block gives an empty value when the answer names no block, which is reported as a
    // failure rather than skipped.
    if (!info->has_value()) co_return ErrorReport("no endpoint knows block " + std::to_string(b));
    const auto listed = transaction_count(*answer);
    if (whole) {
      choice_.saw_block(listed.value_or(0), transactions_bytes(*answer));
      counts_.whole.fetch_add(1, std::memory_order_relaxed);
    } else {
      // The header's transaction count is what the next choice is based on, so a header without
      // one fails the read.
      if (!listed) co_return failed(b, ErrorReport(ErrorCause::Decode, "its header lists no transactions"));
      choice_.saw_header(*listed);
      const bool receipts = pool_->offers(kReceipts);
      auto way = forced_ ? *forced_ : choice_.after_header(wanted[b].size(), *listed, receipts);
      // A forced Receipts way is demoted too when the pool does not offer the method.
      if (way == BlockWay::Receipts && !receipts) way = BlockWay::Transactions;
      steps.push_back({b, way});
    }
    // The entry holds the header's facts for now; the later steps add transactions to it or
    // replace it.
    out.emplace(b, std::move(**info));
  }
  if (done.probed) {
    // The probe publishes as soon as the first answers are in, and reset keeps Done from
    // publishing a second time.
    done.probed->publish(true);
    done.probed.reset();
  }

  // Then the swap transactions of the blocks read by header; a block whose
  // receipts no endpoint answers is read by hash instead.
  while (!steps.empty()) {
    std::vector<rpc::RpcCall> more;
    for (const auto& step : steps) {
      switch (step.way) {
        case BlockWay::Full: more.push_back(block_call(step.block)); break;
        case BlockWay::Receipts: more.push_back(receipts_call(step.block)); break;
        case BlockWay::Transactions:
          // One call per wanted hash, in the order of wanted; the reading loop below takes the
          // same number of answers in the same order.
          for (const auto& h : wanted[step.block]) more.push_back(transaction_call(h));
          break;
      }
    }
    auto asking = send(*pool_, std::move(more));
    auto got = co_await std::move(asking);
    if (!got.ok()) co_return std::move(got).error();
    std::vector<Step> again;
    // at is the cursor into got. Each step advances it by exactly as many answers as it added
    // calls above.
    std::size_t at = 0;
    for (const auto& step : steps) {
      auto& info = out.at(step.block);
      const auto b = step.block;
      if (step.way == BlockWay::Full) {
        const auto& answer = (*got)[at++];
        if (!answer.ok()) co_return failed(b, answer.error());
        auto whole = parse_block(*answer, b);
        if (!whole.ok()) co_return failed(b, whole.error());
        if (!whole->has_value()) co_return ErrorReport("no endpoint knows block " + std::to_string(b));
        // The header came from the first round; a different hash here means the chain moved
        // between the two reads.
        if ((*whole)->hash != info.hash) {
          co_return failed(b, ErrorReport(ErrorCause::Decode, "its header and its body are of different blocks "
                                                              "(the chain moved between the reads)"));
        }
        choice_.saw_block(transaction_count(*answer).value_or(0), transactions_bytes(*answer));
        counts_.whole.fetch_add(1, std::memory_order_relaxed);
        info = std::move(**whole);
        // The whole block replaces the header entry, so the sort at the end of the step is
        // skipped.
        continue;
      }
      if (step.way == BlockWay::Receipts) {
        const auto& answer = (*got)[at++];
        if (!answer.ok()) {
          // Only a missing method is retried, by hash in the next round. Any other failure fails
          // the whole read.
          if (endpoints::lacks_method(answer.error())) {
            again.push_back({b, BlockWay::Transactions});
            continue;
          }
          co_return failed(b, answer.error());
        }
        auto receipts = parse_receipts(*answer, b);
        if (!receipts.ok()) co_return failed(b, receipts.error());
        if (!receipts->has_value()) co_return ErrorReport("no endpoint knows the receipts of block " + std::to_string(b));
        std::size_t bytes = 0;
        const auto& need = wanted[b];
        for (const auto& seen : **receipts) {
          // The bytes of every receipt are counted, not just the wanted ones, because choice_
          // weighs the whole answer.
          bytes += seen.bytes;
          if (!std::binary_search(need.begin(), need.end(), seen.parties.hash)) continue;
          if (auto wrong = misplaced(seen, info)) co_return failed(b, *wrong);
          info.transactions.push_back(seen.parties);
        }
        choice_.saw_receipts((*receipts)->size(), bytes);
        counts_.receipts.fetch_add(1, std::memory_order_relaxed);
      } else {
        for (const auto& h : wanted[b]) {
          const auto& answer = (*got)[at++];
          if (!answer.ok()) co_return failed(b, answer.error());
          auto seen = parse_transaction(*answer, h);
          if (!seen.ok()) co_return failed(b, seen.error());
          if (!seen->has_value()) {
            co_return ErrorReport("no endpoint knows transaction " + chain::to_hex(h) + " of block " + std::to_string(b));
          }
          if (auto wrong = misplaced(**seen, info)) co_return failed(b, *wrong);
          choice_.saw_transaction((*seen)->bytes);
          info.transactions.push_back((*seen)->parties);
        }
        // Counted once per block, however many transactions were read for it.
        counts_.by_hash.fetch_add(1, std::memory_order_relaxed);
      }
      // Receipts come in block order and by-hash reads come in wanted order; sorting by hash gives
      // both ways the same order.
      std::sort(info.transactions.begin(), info.transactions.end(),
                [](const swaps::TxParties& x, const swaps::TxParties& y) { return x.hash < y.hash; });
    }
    // The loop ends once a round sends no block back to be read by hash.
    steps = std::move(again);
  }
  co_return out;
}

}  // namespace quorvane::bulk
