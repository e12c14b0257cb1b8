#pragma once
// Token metadata fetched once per token: a bounded cache, one shared fetch for
// concurrent requests of the same token, and a limit on fetches in flight.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "chain/bytes.hpp"
#include "error.hpp"
#include "endpoints/rpc_client.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/bounded_cache.hpp"
#include "runtime/watch.hpp"
#include "token_metadata_record.hpp"

namespace quorvane::service {

namespace asio = boost::asio;

class TokenMetadataService {
 public:
  // Nothing yet, the fetched record, or the failure text waiting requests receive.
  using Outcome = std::variant<std::monostate, TokenMetadata, std::string>;

  static TokenMetadataService create(rpc::RpcOrchestrator orchestrator, std::uint64_t cache_size,
                                     std::uint64_t max_concurrent_requests);

  asio::awaitable<Result<TokenMetadata>> get_token_metadata(chain::Address address) const;
  // name(), symbol() and decimals() issued together, so they can share one batch.
  asio::awaitable<Result<TokenMetadata>> fetch_single_token_metadata(chain::Address address) const;

  std::optional<TokenMetadata> cached(const chain::Address& address) const { return shared_->cache.get(address); }

 private:
  struct Shared {
    Shared(rpc::RpcClient client, std::uint64_t cache_size, std::uint64_t permits)
        : cache(cache_size), rpc_client(std::move(client)), semaphore(runtime::AsyncSemaphore::create(permits)),
          max_concurrent(permits) {}
    runtime::BoundedCache<chain::Address, TokenMetadata> cache;
    rpc::RpcClient rpc_client;
    std::shared_ptr<runtime::AsyncSemaphore> semaphore;
    std::mutex in_flight_mutex;  // held only to look up, insert or remove
    std::map<chain::Address, runtime::WatchReceiver<Outcome>> in_flight;
    std::uint64_t max_concurrent;
  };
  explicit TokenMetadataService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // A request's own in-flight registration; removed when the request ends, also
  // when it is cancelled, unless another request has replaced it.
  class InFlightEntry {
   public:
    InFlightEntry(std::shared_ptr<Shared> shared, chain::Address address, runtime::WatchReceiver<Outcome> receiver)
        : shared_(std::move(shared)), address_(address), receiver_(std::move(receiver)) {}
    InFlightEntry(const InFlightEntry&) = delete;
    InFlightEntry& operator=(const InFlightEntry&) = delete;
    ~InFlightEntry();

   private:
    std::shared_ptr<Shared> shared_;
    chain::Address address_;
    runtime::WatchReceiver<Outcome> receiver_;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::service
