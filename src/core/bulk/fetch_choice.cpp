/*
 * Estimates what each way of reading a block costs and picks the cheapest. It starts from the
 * fixed defaults in FetchCosts until the run's own answers fill the running means. The saw_*
 * methods feed those means under the mutex. The cost and choice methods read them, each holding
 * the lock only briefly.
 */
#include "bulk/fetch_choice.hpp"

#include <algorithm>

namespace quorvane::bulk {

// Both sum and weight decay by 0.9 per add, so an observation ten adds old counts about 0.35 of a
// new one. count lets one add stand for several items: saw_block adds a block's bytes weighted by
// its transactions, which yields bytes per transaction.
void FetchChoice::Mean::add(double value, double count) {
  constexpr double kKeep = 0.9;
  sum = sum * kKeep + value;
  weight = weight * kKeep + count;
}

std::optional<double> FetchChoice::Mean::get() const {
  // Weight stays 0 until the first add, and callers then fall back to a default.
  if (weight <= 0) return std::nullopt;
  return sum / weight;
}

double FetchChoice::cost_whole(std::size_t transactions) const {
  std::lock_guard lock(mutex_);
  const double per = transaction_bytes_.get().value_or(costs_.transaction);
  // Header, every transaction and one call: 100 transactions at the default 700 gives 1200 + 70000
  // + 1000 = 72200.
  return costs_.header + static_cast<double>(transactions) * per + costs_.call;
}

double FetchChoice::cost_after_header(BlockWay way, std::size_t swap_transactions, std::size_t transactions) const {
  const auto k = static_cast<double>(swap_transactions);
  // n is never below k, so a header listing fewer transactions than there are swaps does not
  // shrink the estimate.
  const auto n = static_cast<double>(std::max(transactions, swap_transactions));
  switch (way) {
    case BlockWay::Full:
      return cost_whole(static_cast<std::size_t>(n));  // the header again, and everything
    case BlockWay::Transactions: {
      std::lock_guard lock(mutex_);
      // Bytes seen for transactions read by hash come first, then bytes per whole-block
      // transaction, then the default; each swap transaction costs its own call.
      const double per = swap_bytes_.get().value_or(transaction_bytes_.get().value_or(costs_.transaction));
      return k * (per + costs_.call);
    }
    case BlockWay::Receipts: {
      std::lock_guard lock(mutex_);
      // Receipts cover all n transactions and come in one call.
      return n * receipt_bytes_.get().value_or(costs_.receipt) + costs_.call;
    }
  }
  return 0;
}

bool FetchChoice::whole_at_once(std::size_t swap_transactions) const {
  std::optional<double> expected;
  {
    std::lock_guard lock(mutex_);
    expected = block_transactions_.get();
  }
  // Before the run has seen a block, the header first: it is cheap, and says.
  if (!expected) return false;
  // The mean is rounded to the nearest count, so 149.6 becomes 150.
  const auto n = std::max(swap_transactions, static_cast<std::size_t>(*expected + 0.5));
  // The header-first cost counts only reading swaps by hash, not receipts. With defaults, n = 150
  // and k = 3, whole costs 107200 and header first costs 1200 + 10200 + 1000 + 5100 = 17500. A tie
  // goes to whole.
  const double header_first = costs_.header + costs_.hash * static_cast<double>(n) + costs_.call +
                              cost_after_header(BlockWay::Transactions, swap_transactions, n);
  return cost_whole(n) <= header_first;
}

BlockWay FetchChoice::after_header(std::size_t swap_transactions, std::size_t transactions, bool receipts) const {
  // Transactions is the baseline; another way replaces it only when strictly cheaper, and Receipts
  // counts only when `receipts` is set.
  BlockWay best = BlockWay::Transactions;
  double least = cost_after_header(best, swap_transactions, transactions);
  for (auto way : {BlockWay::Full, BlockWay::Receipts}) {
    if (way == BlockWay::Receipts && !receipts) continue;
    const double cost = cost_after_header(way, swap_transactions, transactions);
    if (cost < least) {
      least = cost;
      best = way;
    }
  }
  return best;
}

bool FetchChoice::knows_blocks() const {
  std::lock_guard lock(mutex_);
  return block_transactions_.get().has_value();
}

void FetchChoice::saw_block(std::size_t transactions, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  block_transactions_.add(static_cast<double>(transactions), 1);
  // An empty block updates the transaction count but adds no weight to bytes per transaction.
  if (transactions > 0) transaction_bytes_.add(static_cast<double>(bytes), static_cast<double>(transactions));
}

void FetchChoice::saw_header(std::size_t transactions) {
  std::lock_guard lock(mutex_);
  // A header feeds the same transactions-per-block mean as a whole block, so knows_blocks turns
  // true after either.
  block_transactions_.add(static_cast<double>(transactions), 1);
}

void FetchChoice::saw_transaction(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  swap_bytes_.add(static_cast<double>(bytes), 1);
}

void FetchChoice::saw_receipts(std::size_t receipts, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Receipt bytes are weighted by the receipt count, giving bytes per receipt; zero receipts add
  // nothing.
  if (receipts > 0) receipt_bytes_.add(static_cast<double>(bytes), static_cast<double>(receipts));
}

}  // namespace quorvane::bulk
