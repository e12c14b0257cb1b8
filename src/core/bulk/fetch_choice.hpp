#pragma once
// How to read the block facts swaps need (time, hash, each swap transaction's
// sender and recipient), block by block, at the least cost in bytes and calls:
//   Full          eth_getBlockByNumber(n, true): every transaction of the block;
//   Transactions  the header (eth_getBlockByNumber(n, false)), then each swap
//                 transaction by hash;
//   Receipts      the header, then eth_getBlockReceipts(n).
// A block where most transactions swap is cheapest read whole; a busy block
// with a few swaps is cheapest read by hash. The sizes behind the choice are
// learned from the answers of the run. Safe to use from several ranges at once.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quorvane::bulk {

enum class BlockWay : std::uint8_t { Full, Transactions, Receipts };

struct FetchCosts {
  // What one more call weighs against answer bytes: a request's round trip,
  // parsing and, on a hosted endpoint, its bill.
  double call = 1000;
  double header = 1200;        // a header with its bloom, transactions aside
  double hash = 68;            // one transaction hash in a header's list
  double transaction = 700;    // a transaction object, until the run has seen some
  double receipt = 1300;       // a receipt with its bloom and logs, until seen
};

class FetchChoice {
 public:
  explicit FetchChoice(FetchCosts costs = {}) : costs_(costs) {}

  // Before anything of the block is read: whether to read it whole straight
  // away (its header would be read twice otherwise), for `swap_transactions`
  // distinct swap transactions in it.
  bool whole_at_once(std::size_t swap_transactions) const;
  // With the header read: how to read the swap transactions of a block of
  // `transactions`; `receipts`: some endpoint may answer eth_getBlockReceipts.
  BlockWay after_header(std::size_t swap_transactions, std::size_t transactions, bool receipts) const;

  // Whether a block of the run has been seen (whole or its header).
  bool knows_blocks() const;

  // What answers showed: a whole block of `transactions` transactions taking
  // `bytes`; a header listing `transactions`; one transaction read by hash; a
  // block's receipts.
  void saw_block(std::size_t transactions, std::size_t bytes);
  void saw_header(std::size_t transactions);
  void saw_transaction(std::size_t bytes);
  void saw_receipts(std::size_t receipts, std::size_t bytes);

  // Costs (about: bytes plus weighted calls) of each way, given the header has
  // been read or not.
  double cost_whole(std::size_t transactions) const;
  double cost_after_header(BlockWay way, std::size_t swap_transactions, std::size_t transactions) const;

 private:
  // Running means: recent answers weigh more, a chain's blocks change.
  struct Mean {
    double sum = 0, weight = 0;
    void add(double value, double count);
    std::optional<double> get() const;
  };

  FetchCosts costs_;
  mutable std::mutex mutex_;  // never held across a wait
  Mean block_transactions_;   // transactions per block
  Mean transaction_bytes_;    // per transaction of whole blocks
  Mean swap_bytes_;           // per transaction read by hash
  Mean receipt_bytes_;        // per receipt
};

}  // namespace quorvane::bulk
