/*
 * Fetches each record's transaction, awaiting one request before the next, and writes its sender
 * and, when present, its recipient as checksum addresses. A failed request is logged and the
 * record skipped; a transaction that is not found is skipped without a log line.
 */
#include "transaction.hpp"

#include "chain/address.hpp"
#include "logging.hpp"

namespace quorvane::enrichment {

asio::awaitable<Result<Unit>> TransactionEnricher::enrich(std::vector<SwapEvent>& events,
                                                          const service::QuorvaneService& service) const {
  // No de-duplication: records sharing a tx_hash each make their own request.
  for (auto& event : events) {
    auto tx = co_await service.get_tx_details(event.tx_hash);
    if (!tx.ok()) {
      log::enrichment_transaction().warn("Failed to get transaction details for {}: {}", event.tx_hash,
                                         tx.error().message());
      continue;
    }
    if (!tx->has_value()) continue;
    const auto& t = **tx;
    const std::string from = chain::to_checksum(t.from);
    event.add_enriched_text("tx_from", from);
    event.tx_from = from;
    if (t.to) {
      const std::string to = chain::to_checksum(*t.to);
      event.add_enriched_text("tx_to", to);
      event.tx_to = to;
    }
  }
  co_return Unit{};
}

}  // namespace quorvane::enrichment
