#include "bulk/bulk_extractor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "bulk/chain_reads.hpp"
#include "columns/swap_row_columns.hpp"
#include "endpoints/endpoint_pool.hpp"
#include "bulk/range_planner.hpp"
#include "swaps/swap_row.hpp"
#include "chain/address.hpp"
#include "chain/hex.hpp"
#include "chain/topics.hpp"
#include "enrichment/chainlink_price_service.hpp"
#include "facts/network.hpp"
#include "facts/run_facts.hpp"
#include "logging.hpp"
#include "parse_address.hpp"
#include "rpc/json_rpc_message.hpp"
#include "rpc/log_json.hpp"
#include "runtime/runtime.hpp"

namespace quorvane::bulk {
namespace {

namespace json = boost::json;
namespace mc = rpc::multicall;
using stream::EntryError;
using stream::StreamItem;

// What every range of a run shares. Caches are behind one mutex that is never
// held across a request.
struct Run {
  BulkRequest request;
  std::shared_ptr<endpoints::EndpointPool> pool;
  std::shared_ptr<BulkStats> stats;
  stream::StreamQueuePtr queue;
  std::vector<chain::Hash32> topics;
  std::vector<chain::Address> pools;
  std::uint64_t to_block = 0;
  facts::NetworkAddresses network;

  std::shared_ptr<facts::RunFacts> facts;

  std::mutex mutex;  // over the planner; never held across a request
  RangePlanner planner;
};

struct RangeOutcome {
  std::uint64_t seq = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::optional<RecordBatch> batch;
  std::vector<std::string> errors;
};

rpc::LogQuery log_query(const Run& run, std::uint64_t from, std::uint64_t to) {
  rpc::LogQuery q;
  q.from_block = from;
  q.to_block = to;
  q.addresses = run.pools;
  q.topic0 = run.topics;
  return q;
}

// The logs of [from, to], split wherever a provider refuses the width.
asio::awaitable<Result<rpc::SwapAnswer>> fetch_swaps(std::shared_ptr<Run> run, std::uint64_t from, std::uint64_t to) {
  // Awaited operations are bound to locals first: g++ 12 mishandles
  // temporaries that live across a co_await.
  auto query = log_query(*run, from, to);
  auto asking = run->pool->get_swaps(std::move(query));
  auto answer = co_await std::move(asking);
  if (answer.ok()) {
    std::lock_guard lock(run->mutex);
    run->planner.observe(to - from + 1, answer->logs);
    co_return answer;
  }
  const auto hint = parse_range_limit(answer.error());
  if (!hint) co_return answer;
  std::optional<std::uint64_t> mid;
  {
    std::lock_guard lock(run->mutex);
    mid = run->planner.split(*hint, from, to);
    if (auto limit = run->planner.known_limit()) run->stats->known_limit.store(*limit);
  }
  if (!mid) co_return answer;  // one block with more logs than the provider gives
  run->stats->splits.fetch_add(1);
  log::stream().debug("[Bulk] Blocks {} to {} refused ({}); asking {} to {} first", from, to,
                      answer.error().message(), from, *mid);
  auto fetching_left = fetch_swaps(run, from, *mid);
  auto left = co_await std::move(fetching_left);
  if (!left.ok()) co_return left;
  auto fetching_right = fetch_swaps(run, *mid + 1, to);
  auto right = co_await std::move(fetching_right);
  if (!right.ok()) co_return right;
  if (left->logs == 0) left->first_block = right->first_block;
  if (right->logs != 0) left->last_block = right->last_block;
  left->logs += right->logs;
  left->rows.insert(left->rows.end(), right->rows.begin(), right->rows.end());
  co_return left;
}

asio::awaitable<RangeOutcome> work_range(std::shared_ptr<Run> run, std::uint64_t seq, std::uint64_t from, std::uint64_t to) {
  RangeOutcome out;
  out.seq = seq;
  out.from = from;
  out.to = to;
  auto fetching = fetch_swaps(run, from, to);
  auto answer = co_await std::move(fetching);
  if (!answer.ok()) {
    out.errors.push_back("Error fetching logs for blocks " + std::to_string(from) + " to " + std::to_string(to) + ": " +
                         answer.error().message());
    co_return out;
  }
  run->stats->logs.fetch_add(answer->logs);
  std::vector<swaps::SwapRow> rows = std::move(answer->rows);
  swaps::order_and_dedupe(rows);
  if (rows.empty()) co_return out;

  auto resolving = run->facts->resolve(rows);
  auto resolved = co_await std::move(resolving);
  if (!resolved.ok()) {
    out.errors.push_back("Error in blocks " + std::to_string(from) + " to " + std::to_string(to) + ": " +
                         resolved.error().message());
    co_return out;
  }
  const auto& facts = (*resolved)->rows;
  columns::ColumnOptions options{run->request.enrich_timestamps, run->request.enrich_usd, run->request.routers, run->network};
  auto batch = columns::write_columns(rows, facts, options);
  if (!batch.ok()) {
    out.errors.push_back(batch.error().message());
  } else if (batch->num_rows() > 0) {
    out.batch.emplace(std::move(batch).value());
  }
  co_return out;
}

using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<RangeOutcome>)>;

asio::awaitable<void> run_all(std::shared_ptr<Run> run) {
  auto executor = co_await asio::this_coro::executor;
  const std::uint64_t window = std::max<std::uint64_t>(run->request.ranges_ahead, 1);
  auto outcomes = std::make_shared<OutcomeChannel>(executor, static_cast<std::size_t>(window));
  std::map<std::uint64_t, std::shared_ptr<RangeOutcome>> finished;
  std::uint64_t next_from = run->request.from_block;
  std::uint64_t next_seq = 0;
  std::uint64_t next_emit = 0;
  std::uint64_t running = 0;
  bool more = next_from <= run->to_block;
  bool receiver_gone = false;
  // Ranges in flight, each with its cancellation: when this frame goes (the run
  // ends, or its reader left and the run was cancelled) they stop at once rather
  // than retrying for minutes for nobody.
  struct InFlight {
    std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> signals;
    ~InFlight() {
      for (auto& [seq, signal] : signals) signal->emit(asio::cancellation_type::terminal);
    }
  } in_flight;

  auto spawn = [&] {
    // Ranges ahead of the one next to go out are bounded, so memory stays flat
    // however long the range.
    while (more && next_seq - next_emit < window) {
      std::uint64_t span;
      {
        std::lock_guard lock(run->mutex);
        span = run->planner.span();
      }
      const std::uint64_t last = (run->to_block - next_from < span - 1) ? run->to_block : next_from + span - 1;
      const std::uint64_t seq = next_seq++;
      ++running;
      run->stats->ranges.fetch_add(1);
      auto signal = std::make_shared<asio::cancellation_signal>();
      in_flight.signals.emplace(seq, signal);
      asio::co_spawn(executor, work_range(run, seq, next_from, last),
                     asio::bind_cancellation_slot(signal->slot(), [outcomes, signal, seq, next_from, last](
                                                                      std::exception_ptr error, RangeOutcome outcome) {
                       auto report = std::make_shared<RangeOutcome>(std::move(outcome));
                       if (error) {
                         report->seq = seq;
                         report->from = next_from;
                         report->to = last;
                         try {
                           std::rethrow_exception(error);
                         } catch (const std::exception& e) {
                           report->errors.push_back(std::string("Error in blocks ") + std::to_string(next_from) + " to " +
                                                    std::to_string(last) + ": " + e.what());
                         } catch (...) {
                           report->errors.push_back("Error in blocks " + std::to_string(next_from) + " to " + std::to_string(last));
                         }
                       }
                       outcomes->try_send(boost::system::error_code{}, std::move(report));
                     }));
      if (last == run->to_block) more = false;
      next_from = last + 1;
    }
  };

  spawn();
  while (running > 0) {
    auto [ec, outcome] = co_await outcomes->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    --running;
    in_flight.signals.erase(outcome->seq);
    finished.emplace(outcome->seq, std::move(outcome));
    while (!receiver_gone) {
      auto it = finished.find(next_emit);
      if (it == finished.end()) break;
      auto ready = std::move(it->second);
      finished.erase(it);
      ++next_emit;
      for (auto& error : ready->errors) {
        run->stats->errors.fetch_add(1);
        StreamItem item{error};
        if (!co_await run->queue->send(std::move(item))) receiver_gone = true;
      }
      if (ready->batch && !receiver_gone) {
        const auto rows = static_cast<std::uint64_t>(ready->batch->num_rows());
        StreamItem item{std::move(*ready->batch)};
        if (!co_await run->queue->send(std::move(item))) {
          receiver_gone = true;
        } else {
          run->stats->rows.fetch_add(rows);
          run->stats->batches.fetch_add(1);
        }
      }
    }
    if (receiver_gone) {
      log::stream().info("[Bulk] Receiver dropped, stopping");
      more = false;
    }
    spawn();
  }
  // Ranges still in flight when this ends are cancelled by its frame (see InFlight).
}

asio::awaitable<void> run_main(std::shared_ptr<Run> run) {
  std::string failure;
  try {
    using namespace asio::experimental::awaitable_operators;
    // A reader that leaves (closes the stream, or drops it) ends the run at once.
    co_await (run_all(run) || run->queue->until_receiver_closed());
  } catch (const std::exception& e) {
    failure = std::string("Bulk run failed: ") + e.what();
  }
  if (!failure.empty()) {
    StreamItem item{failure};
    co_await run->queue->send(std::move(item));
  }
  std::uint64_t requests = 0, overloads = 0;
  for (const auto& e : run->pool->endpoints()) {
    requests += e->counters().http_requests.load();
    overloads += e->counters().overloads.load();
  }
  run->stats->http_requests.store(requests);
  run->stats->overloads.store(overloads);
  run->stats->done.store(true);
  log::stream().info("[Bulk] Done: {} rows in {} batches from {} logs, {} HTTP requests, {} ranges ({} split)",
                     run->stats->rows.load(), run->stats->batches.load(), run->stats->logs.load(), requests,
                     run->stats->ranges.load(), run->stats->splits.load());
  run->queue->close_sender();
}

}  // namespace

asio::awaitable<Result<BulkStream, EntryError>> start_bulk(BulkRequest request) {
  using Kind = EntryError::Kind;
  auto value_error = [](std::string m) { return EntryError{Kind::Value, std::move(m)}; };
  if (request.rpc_urls.empty()) co_return value_error("At least one RPC URL must be provided");
  if (request.protocols.empty()) co_return value_error("At least one protocol must be provided");
  if (request.max_concurrency == 0) co_return value_error("max_concurrency must be at least 1");
  if (request.target_logs == 0) co_return value_error("target_logs must be at least 1");
  if (request.initial_blocks == 0 || request.max_blocks == 0) co_return value_error("block spans must be at least 1");
  if (!(request.request_timeout > 0) || request.request_timeout > 86400) co_return value_error("request_timeout must be a positive number of seconds");
  if (request.to_block && *request.to_block < request.from_block) co_return value_error("to_block must not be lower than from_block");

  auto run = std::make_shared<Run>();
  for (const auto& name : request.protocols) {
    if (name == "uniswap_v2") run->topics.push_back(chain::uniswap_v2_swap_topic());
    else if (name == "uniswap_v3") run->topics.push_back(chain::uniswap_v3_swap_topic());
    else co_return value_error("Unknown protocol: " + name);
  }
  if (request.pools) {
    if (request.pools->empty()) co_return value_error("pools must name at least one pool when given");
    for (const auto& text : *request.pools) {
      auto parsed = parse_address(text);
      if (!parsed.ok()) co_return value_error("Invalid pool address: " + parsed.error().display());
      run->pools.push_back(*parsed);
    }
  }
  endpoints::EndpointOptions options;
  options.request_timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(request.request_timeout * 1e9));
  options.pacing.max = static_cast<double>(request.max_concurrency);
  options.pacing.initial = std::min<double>(4, options.pacing.max);
  auto connecting = endpoints::EndpointPool::connect(request.rpc_urls, options, request.chain_id);
  auto connected = co_await std::move(connecting);
  if (!connected.ok()) co_return EntryError{Kind::Runtime, "Failed to connect: " + connected.error().message()};
  run->pool = std::move(connected).value();

  if (request.to_block) {
    run->to_block = *request.to_block;
  } else {
    auto asking = run->pool->head();
    auto number = co_await std::move(asking);
    if (!number.ok()) co_return EntryError{Kind::Runtime, "Failed to read the head block: " + number.error().message()};
    if (*number < request.confirmations || *number - request.confirmations < request.from_block) {
      co_return value_error("from_block is above the confirmed head");
    }
    run->to_block = *number - request.confirmations;
  }
  run->network = facts::NetworkAddresses::resolve(run->pool->chain_id(), request.network_overrides);
  run->facts = std::make_shared<facts::RunFacts>(run->pool, run->network, request.enrich_usd);
  run->planner = RangePlanner(RangePlannerOptions{request.target_logs, request.initial_blocks, request.max_blocks});
  run->stats = std::make_shared<BulkStats>();
  run->queue = std::make_shared<stream::StreamQueue>(std::max<std::uint64_t>(request.ranges_ahead, 2));
  run->request = std::move(request);
  BulkStream started{run->queue, run->stats};
  asio::co_spawn(runtime::get().strand(), run_main(run), asio::detached);
  co_return started;
}

asio::awaitable<Result<ChainView>> settle_chain(std::vector<std::string> rpc_urls, double request_timeout) {
  endpoints::EndpointOptions options;
  options.request_timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(request_timeout * 1e9));
  auto connecting = endpoints::EndpointPool::connect(std::move(rpc_urls), options);
  auto pool = co_await std::move(connecting);
  if (!pool.ok()) co_return std::move(pool).error();
  auto asking = (*pool)->head();
  auto head = co_await std::move(asking);
  if (!head.ok()) co_return std::move(head).error();
  co_return ChainView{(*pool)->chain_id(), *head};
}

}  // namespace quorvane::bulk
