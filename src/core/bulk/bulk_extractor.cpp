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
#include "bulk/column_writer.hpp"
#include "endpoints/endpoint_pool.hpp"
#include "bulk/range_planner.hpp"
#include "swaps/swap_row.hpp"
#include "chain/address.hpp"
#include "chain/hex.hpp"
#include "chain/topics.hpp"
#include "enrichment/chainlink_price_service.hpp"
#include "facts/network.hpp"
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

  std::mutex mutex;
  RangePlanner planner;
  std::map<chain::Address, std::pair<chain::Address, chain::Address>> pool_tokens;  // pools that read
  std::map<chain::Address, std::shared_ptr<const TokenFacts>> tokens;               // tokens with metadata
  std::optional<std::uint8_t> feed_decimals;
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

// Contract calls at `block`: one Multicall3 bundle, or each call on its own when
// the bundle fails (no Multicall3 there). Nothing for a call that failed.
struct CallPlan {
  std::vector<mc::Call> calls;
  std::uint64_t block = 0;
};

// Bundles of at most this many calls: a node caps the gas of one eth_call, and a
// range of a busy chain can meet thousands of new pools.
constexpr std::size_t kCallsPerBundle = 300;

using PlanAnswers = std::vector<std::vector<std::optional<chain::Bytes>>>;

// The plans' calls as Multicall3 bundles in one batch with `extra` calls; the
// return data per plan and call (nothing where the call reverted or the
// contract has no such function), the extra calls' results into `extra_out`.
// A call that could not be made at all fails the whole: a missing value must
// not pass for one the chain does not have.
asio::awaitable<Result<PlanAnswers>> run_plans(Run& run, std::vector<CallPlan> plans, std::vector<rpc::RpcCall> extra,
                                               std::vector<Result<json::value>>& extra_out) {
  struct Bundle {
    std::size_t plan, first, count;
  };
  std::vector<rpc::RpcCall> calls = std::move(extra);
  const std::size_t first_bundle = calls.size();
  std::vector<Bundle> bundles;
  PlanAnswers out(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    out[i].resize(plans[i].calls.size());
    for (std::size_t first = 0; first < plans[i].calls.size(); first += kCallsPerBundle) {
      const std::size_t count = std::min(kCallsPerBundle, plans[i].calls.size() - first);
      const std::vector<mc::Call> slice(plans[i].calls.begin() + static_cast<std::ptrdiff_t>(first),
                                        plans[i].calls.begin() + static_cast<std::ptrdiff_t>(first + count));
      calls.push_back(aggregate_call(slice, plans[i].block));
      bundles.push_back({i, first, count});
    }
  }
  auto asking = run.pool->call_batch(std::move(calls));
  auto answers = co_await std::move(asking);
  if (!answers.ok()) {
    for (std::size_t i = 0; i < first_bundle; ++i) extra_out.emplace_back(answers.error());
    if (bundles.empty()) co_return out;
    co_return std::move(answers).error();
  }
  for (std::size_t i = 0; i < first_bundle; ++i) extra_out.push_back(std::move((*answers)[i]));
  // A bundle that failed (no Multicall3 at that address, for one) is asked call
  // by call instead.
  std::vector<rpc::RpcCall> direct;
  std::vector<std::pair<std::size_t, std::size_t>> where;
  for (std::size_t b = 0; b < bundles.size(); ++b) {
    const auto& bundle = bundles[b];
    auto& answer = (*answers)[first_bundle + b];
    if (answer.ok()) {
      auto decoded = parse_aggregate(*answer, bundle.count);
      if (decoded.ok()) {
        for (std::size_t k = 0; k < bundle.count; ++k) out[bundle.plan][bundle.first + k] = std::move((*decoded)[k]);
        continue;
      }
    }
    for (std::size_t k = 0; k < bundle.count; ++k) {
      direct.push_back(direct_call(plans[bundle.plan].calls[bundle.first + k], plans[bundle.plan].block));
      where.emplace_back(bundle.plan, bundle.first + k);
    }
  }
  if (!direct.empty()) {
    auto asking_direct = run.pool->call_batch(std::move(direct));
    auto answers2 = co_await std::move(asking_direct);
    if (!answers2.ok()) co_return std::move(answers2).error();
    for (std::size_t j = 0; j < where.size(); ++j) {
      auto data = parse_direct((*answers2)[j]);
      if (!data.ok()) {
        const auto& call = plans[where[j].first].calls[where[j].second];
        co_return data.error().wrap("contract call to " + chain::to_checksum(call.target) + " at block " +
                                    std::to_string(plans[where[j].first].block) + " failed: " + data.error().message());
      }
      out[where[j].first][where[j].second] = std::move(data).value();
    }
  }
  co_return out;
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

  // Pool tokens from the cache; the pools not read yet go into the first batch
  // with the blocks.
  std::vector<std::uint64_t> blocks;
  std::map<chain::Address, std::pair<chain::Address, chain::Address>> pools;
  std::vector<chain::Address> unread_pools;
  {
    std::lock_guard lock(run->mutex);
    for (const auto& r : rows) {
      if (blocks.empty() || blocks.back() != r.block) blocks.push_back(r.block);
      if (pools.count(r.pool) != 0 || std::find(unread_pools.begin(), unread_pools.end(), r.pool) != unread_pools.end()) continue;
      if (auto it = run->pool_tokens.find(r.pool); it != run->pool_tokens.end()) pools.emplace(r.pool, it->second);
      else unread_pools.push_back(r.pool);
    }
  }
  // Pools and tokens are read at the range's last swap block: every pool there
  // has swapped by then, so it exists.
  const std::uint64_t last_block = rows.back().block;
  std::vector<rpc::RpcCall> block_calls;
  for (auto b : blocks) block_calls.push_back(block_call(b));
  std::vector<CallPlan> pool_plans;
  if (!unread_pools.empty()) {
    CallPlan plan{{}, last_block};
    for (const auto& p : unread_pools) {
      plan.calls.push_back(token0_call(p));
      plan.calls.push_back(token1_call(p));
    }
    pool_plans.push_back(std::move(plan));
  }
  std::vector<Result<json::value>> block_answers;
  auto reading_pools = run_plans(*run, std::move(pool_plans), std::move(block_calls), block_answers);
  auto pool_answers = co_await std::move(reading_pools);
  auto failed = [&](std::string why) {
    out.errors.push_back("Error in blocks " + std::to_string(from) + " to " + std::to_string(to) + ": " + std::move(why));
    return std::move(out);
  };
  if (!pool_answers.ok()) co_return failed("pool tokens did not read: " + pool_answers.error().message());

  // Every block with swaps must read: its rows would otherwise go out without
  // their time and parties.
  std::map<std::uint64_t, BlockInfo> block_infos;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!block_answers[i].ok()) {
      co_return failed("block " + std::to_string(blocks[i]) + " did not read: " + block_answers[i].error().message());
    }
    auto info = parse_block(*block_answers[i], blocks[i]);
    if (!info.ok()) co_return failed("block " + std::to_string(blocks[i]) + " did not read: " + info.error().message());
    if (!info->has_value()) co_return failed("no endpoint knows block " + std::to_string(blocks[i]));
    block_infos.emplace(blocks[i], std::move(**info));
  }
  for (const auto& r : rows) {
    if (block_infos.at(r.block).find(r.tx_hash) == nullptr) {
      co_return failed("block " + std::to_string(r.block) + " as answered lacks transaction " + chain::to_hex(r.tx_hash));
    }
  }
  std::vector<std::pair<chain::Address, std::pair<chain::Address, chain::Address>>> learned;
  if (!pool_answers->empty()) {
    const auto& a = pool_answers->front();
    for (std::size_t i = 0; i < unread_pools.size(); ++i) {
      const auto t0 = read_address(a[2 * i]);
      const auto t1 = read_address(a[2 * i + 1]);
      if (!t0 || !t1) continue;
      pools.emplace(unread_pools[i], std::make_pair(*t0, *t1));
      learned.emplace_back(unread_pools[i], std::make_pair(*t0, *t1));
    }
  }

  // Token metadata from the cache; the rest, and the feed at every block where a
  // pool holds the wrapped native token, in the second batch.
  std::map<chain::Address, std::shared_ptr<const TokenFacts>> tokens;
  std::vector<chain::Address> unread_tokens;
  std::optional<std::uint8_t> feed_decimals;
  {
    std::lock_guard lock(run->mutex);
    for (const auto& [p, pair] : pools) {
      for (const auto& t : {pair.first, pair.second}) {
        if (tokens.count(t) != 0 || std::find(unread_tokens.begin(), unread_tokens.end(), t) != unread_tokens.end()) continue;
        if (auto it = run->tokens.find(t); it != run->tokens.end()) tokens.emplace(t, it->second);
        else unread_tokens.push_back(t);
      }
    }
    feed_decimals = run->feed_decimals;
  }
  std::vector<std::uint64_t> price_blocks;
  const auto& feed = run->network.native_usd_feed;
  if (run->request.enrich_usd && feed) {
    for (const auto& r : rows) {
      const auto it = pools.find(r.pool);
      if (it == pools.end() || !(run->network.is_native(it->second.first) || run->network.is_native(it->second.second))) continue;
      if (price_blocks.empty() || price_blocks.back() != r.block) price_blocks.push_back(r.block);
    }
  }
  std::vector<CallPlan> plans;
  if (!unread_tokens.empty()) {
    CallPlan plan{{}, last_block};
    for (const auto& t : unread_tokens) {
      plan.calls.push_back(symbol_call(t));
      plan.calls.push_back(decimals_call(t));
    }
    plans.push_back(std::move(plan));
  }
  for (auto b : price_blocks) {
    CallPlan plan{{latest_round_call(*feed)}, b};
    if (!feed_decimals) plan.calls.push_back(decimals_call(*feed));  // read once per run
    plans.push_back(std::move(plan));
  }
  std::vector<Result<json::value>> none;
  PlanAnswers answers;
  if (!plans.empty()) {
    std::vector<rpc::RpcCall> no_calls;
    auto reading = run_plans(*run, std::move(plans), std::move(no_calls), none);
    auto read = co_await std::move(reading);
    if (!read.ok()) co_return failed("token metadata or prices did not read: " + read.error().message());
    answers = std::move(read).value();
  }
  std::size_t next_plan = 0;
  std::vector<std::shared_ptr<const TokenFacts>> fresh;
  if (!unread_tokens.empty()) {
    const auto& a = answers[next_plan++];
    for (std::size_t i = 0; i < unread_tokens.size(); ++i) {
      auto facts = std::make_shared<TokenFacts>();
      facts->address = unread_tokens[i];
      facts->checksum = chain::to_checksum(unread_tokens[i]);
      facts->symbol = read_symbol(a[2 * i]);
      facts->decimals = read_decimals(a[2 * i + 1]);
      tokens.emplace(unread_tokens[i], facts);
      fresh.push_back(std::move(facts));
    }
  }
  std::map<std::uint64_t, RoundData> rounds;
  for (auto b : price_blocks) {
    const auto& a = answers[next_plan++];
    if (auto round = read_round(a[0])) rounds.emplace(b, *round);
    if (!feed_decimals && a.size() > 1) feed_decimals = read_decimals(a[1]);
  }
  {
    std::lock_guard lock(run->mutex);
    for (const auto& [p, pair] : learned) run->pool_tokens.emplace(p, pair);
    for (const auto& f : fresh) run->tokens.emplace(f->address, f);
    if (feed_decimals && !run->feed_decimals) run->feed_decimals = feed_decimals;
  }

  // The feed's price per block: a positive answer no older than the staleness
  // window at the block's time.
  std::map<std::uint64_t, double> prices;
  if (feed_decimals) {
    for (const auto& [b, round] : rounds) {
      if (round.answer <= 0) continue;
      // In 128 bits: a hostile updated_at near 2^64 must not wrap into "fresh".
      if (auto info = block_infos.find(b);
          info != block_infos.end() && static_cast<__int128>(round.updated_at) + enrichment::ChainlinkPriceService::kStalenessSeconds <
                                           static_cast<__int128>(info->second.timestamp)) {
        continue;
      }
      prices.emplace(b, static_cast<double>(round.answer) / std::pow(10.0, static_cast<double>(*feed_decimals)));
    }
  }

  std::vector<RowFacts> facts(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    auto& f = facts[i];
    if (auto it = block_infos.find(r.block); it != block_infos.end()) f.block = &it->second;
    if (auto it = pools.find(r.pool); it != pools.end()) {
      f.token0 = tokens.at(it->second.first).get();
      f.token1 = tokens.at(it->second.second).get();
    }
    if (auto it = prices.find(r.block); it != prices.end()) f.native_usd = it->second;
  }
  ColumnOptions options{run->request.enrich_timestamps, run->request.enrich_usd, run->request.routers, run->network};
  auto batch = write_columns(rows, facts, options);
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
