#include "bulk/bulk_extractor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cmath>

#include "bulk/chain_reads.hpp"
#include "columns/swap_row_columns.hpp"
#include "endpoints/endpoint_pool.hpp"
#include "swaps/swap_row.hpp"
#include "chain/address.hpp"
#include "chain/hex.hpp"
#include "chain/topics.hpp"
#include "enrichment/chainlink_price_service.hpp"
#include "facts/factory_choice.hpp"
#include "facts/network.hpp"
#include "facts/run_facts.hpp"
#include "logging.hpp"
#include "parse_address.hpp"
#include "rpc/head_feed.hpp"
#include "rpc/json_rpc_message.hpp"
#include "rpc/log_json.hpp"
#include "runs/range_limit.hpp"
#include "runs/range_runner.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace quorvane::bulk {
namespace {

namespace json = boost::json;
namespace mc = rpc::multicall;
using stream::EntryError;
using stream::StreamItem;

// What every range of a run shares.
struct Run {
  BulkRequest request;
  std::shared_ptr<endpoints::EndpointPool> pool;
  std::shared_ptr<BulkStats> stats;
  stream::StreamQueuePtr queue;
  std::vector<chain::Hash32> topics;
  std::vector<chain::Address> pools;
  std::uint64_t to_block = 0;
  facts::NetworkAddresses network;
  std::optional<std::vector<chain::Address>> factories;

  std::shared_ptr<facts::RunFacts> facts;

  std::optional<runs::RangePlan> plan;

  // Following the head: the delivered blocks' headers, and the lowest block
  // whose header is read with its range (those below are deeper than kept).
  std::optional<runs::DeliveredChain> chain;
  std::uint64_t watch_from = 0;
  // WebSocket endpoints announcing new heads (following runs that were given some).
  std::vector<std::string> feed_urls;
  std::vector<std::shared_ptr<rpc::HeadFeed>> feeds;
};

struct RangeOutcome {
  std::optional<RecordBatch> batch;
  std::vector<std::string> errors;
  // Following the head: the range's headers from `watch_from` on, and whether
  // its rows were read from other blocks than those (the chain moved meanwhile).
  std::vector<runs::BlockHeader> headers;
  bool moved = false;
};

// The headers of blocks first..last, or what kept them from being read.
asio::awaitable<Result<std::vector<runs::BlockHeader>>> read_headers(std::shared_ptr<Run> run, std::uint64_t first,
                                                                    std::uint64_t last) {
  std::vector<rpc::RpcCall> calls;
  for (auto n = first; n <= last; ++n) calls.push_back(header_call(n));
  auto asking = run->pool->call_batch(std::move(calls));
  auto answers = co_await std::move(asking);
  if (!answers.ok()) co_return std::move(answers).error();
  std::vector<runs::BlockHeader> headers;
  for (std::size_t i = 0; i < answers->size(); ++i) {
    const auto number = first + i;
    auto& answer = (*answers)[i];
    if (!answer.ok()) co_return answer.error().wrap("block " + std::to_string(number) + ": " + answer.error().message());
    auto header = parse_header(*answer, number);
    if (!header.ok()) co_return std::move(header).error();
    if (!*header) co_return ErrorReport("block " + std::to_string(number) + " is not known to any endpoint");
    headers.push_back(**header);
  }
  co_return headers;
}

// The highest block a run may deliver now: the node's finalized block, or the
// head less the confirmations (nothing while the chain is shorter than those).
// The head read is noted in the run's counters.
asio::awaitable<Result<std::optional<std::uint64_t>>> read_target(std::shared_ptr<endpoints::EndpointPool> pool,
                                                                   const BulkRequest& request, BulkStats* stats) {
  auto asking = pool->head();
  auto head = co_await std::move(asking);
  if (!head.ok()) co_return std::move(head).error();
  if (stats != nullptr) stats->head.store(*head);
  if (request.finalized) {
    auto reading = pool->call(tagged_header_call("finalized"));
    auto answer = co_await std::move(reading);
    if (!answer.ok()) co_return answer.error().wrap("the endpoints report no finalized block: " + answer.error().message());
    auto header = parse_tagged_header(*answer, "finalized");
    if (!header.ok()) co_return std::move(header).error();
    if (!*header) co_return ErrorReport("the endpoints report no finalized block");
    co_return std::optional<std::uint64_t>((*header)->number);
  }
  if (*head < request.confirmations) co_return std::optional<std::uint64_t>();
  co_return std::optional<std::uint64_t>(*head - request.confirmations);
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Once per run: which network values the swaps, and when nothing can.
void say_network(std::uint64_t chain_id, const facts::NetworkAddresses& network, bool overridden) {
  const std::string_view name = network.preset != nullptr ? network.preset->name : std::string_view("no preset");
  if (network.stables.empty() && (network.wrapped_native.empty() || !network.native_usd_feed)) {
    log::stream().warn("[Bulk] Chain {} ({}{}) names no stablecoin and no priced native token: swaps get no USD value; "
                       "network_overrides can name them",
                       chain_id, name, overridden ? ", with overrides" : "");
    return;
  }
  log::stream().info("[Bulk] Chain {} ({}{}): {} stablecoins, native/USD feed {}", chain_id, name,
                     overridden ? ", with overrides" : "", network.stables.size(),
                     network.native_usd_feed && !network.wrapped_native.empty() ? chain::to_checksum(*network.native_usd_feed)
                                                                                : std::string("none"));
}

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
    run->plan->observe(to - from + 1, answer->logs);
    co_return answer;
  }
  const auto hint = runs::parse_range_limit(answer.error());
  if (!hint) co_return answer;
  const auto mid = run->plan->split(*hint, from, to);
  if (auto limit = run->plan->known_limit()) run->stats->known_limit.store(*limit);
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

// Following the head: the headers of the range's blocks from `watch_from` on,
// into `out`. False, with the batch dropped and the error said, when they did
// not read.
asio::awaitable<bool> attach_headers(std::shared_ptr<Run> run, std::uint64_t from, std::uint64_t to, RangeOutcome& out) {
  if (!run->request.follow || to < run->watch_from) co_return true;
  auto reading = read_headers(run, std::max(from, run->watch_from), to);
  auto headers = co_await std::move(reading);
  if (!headers.ok()) {
    out.batch.reset();
    out.errors.push_back("Error reading the headers of blocks " + std::to_string(from) + " to " + std::to_string(to) +
                         ": " + headers.error().message());
    co_return false;
  }
  out.headers = std::move(headers).value();
  co_return true;
}

asio::awaitable<RangeOutcome> work_range(std::shared_ptr<Run> run, std::uint64_t from, std::uint64_t to) {
  RangeOutcome out;
  // Following: the range's last block as it is before its logs are read. An
  // empty log answer carries no block hash, so only this shows that the
  // chain changed under the read (its headers afterwards would be another
  // chain's, and the new chain's swaps would be skipped for good).
  std::optional<chain::Hash32> before;
  if (run->request.follow && to >= run->watch_from) {
    auto reading = read_headers(run, to, to);
    auto header = co_await std::move(reading);
    if (!header.ok()) {
      out.errors.push_back("Error reading the header of block " + std::to_string(to) + ": " + header.error().message());
      co_return out;
    }
    before = header->front().hash;
  }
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
  if (rows.empty()) {
    auto attaching = attach_headers(run, from, to, out);
    if (co_await std::move(attaching) && before && !out.headers.empty() && out.headers.back().hash != *before) {
      out.moved = true;
    }
    co_return out;
  }

  auto resolving = run->facts->resolve(rows);
  auto resolved = co_await std::move(resolving);
  if (!resolved.ok()) {
    out.errors.push_back("Error in blocks " + std::to_string(from) + " to " + std::to_string(to) + ": " +
                         resolved.error().message());
    co_return out;
  }
  const auto& facts = (*resolved)->rows;
  columns::ColumnOptions options{run->request.enrich_timestamps, run->request.enrich_usd, run->request.routers, run->network,
                                 run->factories};
  auto batch = columns::write_columns(rows, facts, options);
  if (!batch.ok()) {
    out.errors.push_back(batch.error().message());
  } else if (batch->num_rows() > 0) {
    out.batch.emplace(std::move(batch).value());
  }
  auto attaching = attach_headers(run, from, to, out);
  if (co_await std::move(attaching) && !out.headers.empty()) {
    if (before && out.headers.back().hash != *before) out.moved = true;
    // Rows read from a block the headers no longer show were read from another chain.
    for (const auto& fact : facts) {
      if (fact.block == nullptr || !fact.block->hash || fact.block->number < out.headers.front().number) continue;
      if (out.headers[fact.block->number - out.headers.front().number].hash != *fact.block->hash) out.moved = true;
    }
  }
  co_return out;
}

// Hands a finished range on: its errors, then its rows. False once the reader left.
asio::awaitable<bool> deliver(std::shared_ptr<Run> run, runs::RangeResult<RangeOutcome> result) {
  RangeOutcome outcome;
  if (result.value) outcome = std::move(*result.value);
  if (result.error) {
    const std::string where =
        "Error in blocks " + std::to_string(result.range.first) + " to " + std::to_string(result.range.last);
    try {
      std::rethrow_exception(result.error);
    } catch (const std::exception& e) {
      outcome.errors.push_back(where + ": " + e.what());
    } catch (...) {
      outcome.errors.push_back(where);
    }
  }
  for (auto& error : outcome.errors) {
    run->stats->errors.fetch_add(1);
    StreamItem item{error};
    if (!co_await run->queue->send(std::move(item))) co_return false;
  }
  if (!outcome.batch) co_return true;
  const auto rows = static_cast<std::uint64_t>(outcome.batch->num_rows());
  StreamItem item{std::move(*outcome.batch)};
  if (!co_await run->queue->send(std::move(item))) co_return false;
  run->stats->rows.fetch_add(rows);
  run->stats->batches.fetch_add(1);
  co_return true;
}

// Following the head: whether a finished range may go out as the next part of
// the delivered chain (its rows read from the blocks its headers show, its first
// header the child of the delivered tip); its headers then join the chain.
bool joins_the_chain(Run& run, const RangeOutcome& outcome) {
  if (outcome.moved) return false;
  if (outcome.headers.empty()) return true;
  auto chain = *run.chain;  // tried on a copy: all the headers join, or none
  // Headers are read only for the last keep_blocks blocks of the target: when
  // the head moved further than that since the tip, the blocks between were
  // delivered unchecked and what is kept starts afresh.
  if (const auto tip = chain.tip(); tip && outcome.headers.front().number > tip->number + 1) {
    chain = runs::DeliveredChain(run.request.keep_blocks);
  }
  for (const auto& header : outcome.headers) {
    if (!chain.extend(header)) return false;
  }
  *run.chain = std::move(chain);
  return true;
}

enum class PassEnd { Done, ChainMoved, ReaderLeft };

// One pass of the runner over what the plan holds now, delivering in order.
asio::awaitable<PassEnd> run_pass(std::shared_ptr<Run> run) {
  // Ranges ahead of the one next to go out are bounded, so memory stays flat
  // however long the span; what is still running when the pass ends is cancelled.
  const runs::RunnerOptions options{run->request.ranges_ahead, runs::Delivery::InOrder};
  PassEnd end = PassEnd::Done;
  auto running = runs::run_ranges<RangeOutcome>(
      *run->plan, options,
      [run](runs::Range range) {
        run->stats->ranges.fetch_add(1);
        return work_range(run, range.first, range.last);
      },
      [run, &end](runs::RangeResult<RangeOutcome> result) -> asio::awaitable<bool> {
        if (run->request.follow &&
            (result.error || (result.value && result.value->headers.empty() && !result.value->errors.empty()))) {
          // A range that failed leaves a gap in the headers: noticing
          // reorganisations starts afresh above it (its error goes out below).
          run->chain.emplace(run->request.keep_blocks);
        } else if (run->request.follow && result.value && !joins_the_chain(*run, *result.value)) {
          // Read again once the chain is compared with what went out.
          run->plan->restart_at(result.range.first);
          end = PassEnd::ChainMoved;
          co_return false;
        }
        const auto last = result.range.last;
        auto handing = deliver(run, std::move(result));
        bool delivered = co_await std::move(handing);
        if (delivered) run->stats->delivered_to.store(last);
        if (delivered && run->request.checkpoints) {
          StreamItem mark{stream::Checkpoint{last}};
          delivered = co_await run->queue->send(std::move(mark));
        }
        if (!delivered) end = PassEnd::ReaderLeft;
        co_return delivered;
      });
  co_await std::move(running);
  co_return end;
}

// Compares the delivered chain with the endpoints' and reports a change: false
// once the stream must end (the change goes deeper than what is kept, or the
// reader left).
asio::awaitable<bool> check_delivered_chain(std::shared_ptr<Run> run) {
  auto& chain = *run->chain;
  const auto tip = chain.tip();
  if (!tip) co_return true;
  {
    // A block's hash commits to every block before it: while the tip stands,
    // so does everything kept below it, and one header is all a look costs.
    auto asking = read_headers(run, tip->number, tip->number);
    auto top = co_await std::move(asking);
    if (top.ok() && top->front().hash == tip->hash) co_return true;
  }
  auto reading = read_headers(run, *chain.lowest(), tip->number);
  auto now = co_await std::move(reading);
  std::vector<runs::BlockHeader> canonical;
  if (now.ok()) {
    canonical = std::move(now).value();
  } else {
    // A block no endpoint knows any more may be one the chain lost: read what is there.
    auto asking = read_headers(run, tip->number, tip->number);
    auto top = co_await std::move(asking);
    if (top.ok()) {
      log::stream().debug("[Bulk] Delivered blocks did not read ({}); will look again", now.error().message());
      co_return true;
    }
    for (auto n = *chain.lowest(); n <= tip->number; ++n) {
      auto one = read_headers(run, n, n);
      auto header = co_await std::move(one);
      if (header.ok()) canonical.push_back(header->front());
    }
  }
  const auto check = chain.compare(canonical);
  using Verdict = runs::DeliveredChain::Verdict;
  if (check.verdict == Verdict::Unchanged) co_return true;
  if (check.verdict == Verdict::TooDeep || (check.verdict == Verdict::Changed && run->request.finalized)) {
    const std::string what = check.verdict == Verdict::TooDeep
                                 ? "below the " + std::to_string(run->request.keep_blocks) +
                                       " blocks kept to notice reorganisations"
                                 : "below the finalized block it was read at";
    StreamItem item{"The chain changed " + what + " (block " + std::to_string(check.first_changed) +
                    " and earlier were replaced); rows delivered before may no longer be canonical"};
    run->stats->errors.fetch_add(1);
    co_await run->queue->send(std::move(item));
    co_return false;
  }
  stream::Reorg reorg;
  reorg.first_block = check.first_changed;
  for (const auto& header : check.replaced) reorg.replaced.emplace_back(header.number, header.hash);
  log::stream().info("[Bulk] Reorganisation: blocks from {} on were replaced ({} delivered)", check.first_changed,
                     check.replaced.size());
  chain.rewind(check.first_changed);
  run->plan->restart_at(check.first_changed);
  run->stats->reorgs.fetch_add(1);
  const std::uint64_t depth = check.replaced.size();
  run->stats->reorg_blocks.fetch_add(depth);
  if (depth > run->stats->reorg_depth_max.load()) run->stats->reorg_depth_max.store(depth);
  StreamItem item{std::move(reorg)};
  co_return co_await run->queue->send(std::move(item));
}

// After the backfill: new blocks as the head moves, reorganisations reported.
// The chain's pace, from how fast its head moves between looks.
class BlockPace {
 public:
  void observe(std::uint64_t head) {
    const auto now = std::chrono::steady_clock::now();
    if (head_ != 0 && head > head_) {
      const auto per_block = (now - seen_) / static_cast<std::int64_t>(head - head_);
      // Smoothed; a first sample counts whole.
      block_time_ = block_time_.count() == 0 ? per_block : (block_time_ * 3 + per_block) / 4;
    }
    if (head != head_) {
      head_ = head;
      seen_ = now;
    }
  }
  std::chrono::nanoseconds interval(std::chrono::nanoseconds most) const {
    if (block_time_.count() == 0) return most;
    const auto third = std::chrono::duration_cast<std::chrono::nanoseconds>(block_time_ / 3);
    return std::clamp<std::chrono::nanoseconds>(third, std::min<std::chrono::nanoseconds>(most, std::chrono::milliseconds(50)), most);
  }

 private:
  std::uint64_t head_ = 0;
  std::chrono::steady_clock::time_point seen_{};
  std::chrono::steady_clock::duration block_time_{0};
};

// Until a WebSocket endpoint announces a head above the last one read, or the
// poll interval passes (all there is while no feed is up).
asio::awaitable<void> next_look(std::shared_ptr<Run> run, std::chrono::nanoseconds interval) {
  const auto seen = run->stats->head.load();
  for (const auto& feed : run->feeds) {
    if (feed->head() > seen) co_return;
  }
  if (run->feeds.empty()) {
    co_await runtime::sleep_for(interval);
  } else {
    // Each feed waits its share of the interval in turn (one feed: all of it).
    const auto step = std::max<std::chrono::nanoseconds>(interval / static_cast<std::int64_t>(run->feeds.size()),
                                                         std::chrono::milliseconds(1));
    for (const auto& feed : run->feeds) {
      co_await feed->wait(seen, step);
      if (feed->head() > seen) break;
    }
  }
  std::uint64_t pushed = 0;
  for (const auto& feed : run->feeds) pushed += feed->announced();
  run->stats->heads_pushed.store(pushed);
}

asio::awaitable<void> follow_head(std::shared_ptr<Run> run) {
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(run->request.poll_interval * 1e9));
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& url : run->feed_urls) {
    run->feeds.push_back(rpc::HeadFeed::start(url, std::chrono::nanoseconds(static_cast<std::int64_t>(run->request.request_timeout * 1e9)), executor));
  }
  struct StopFeeds {
    std::shared_ptr<Run> run;
    ~StopFeeds() {
      for (auto& feed : run->feeds) feed->stop();
    }
  } stop_feeds{run};
  // Polls adapt to the chain's pace: a third of the observed block time, at
  // most `poll_interval` (a 12 s chain is looked at every 2 s by default, a
  // 250 ms one every 83 ms).
  BlockPace pace;
  for (;;) {
    co_await next_look(run, pace.interval(interval));
    auto checking = check_delivered_chain(run);
    if (!co_await std::move(checking)) co_return;
    auto asking = read_target(run->pool, run->request, run->stats.get());
    auto target = co_await std::move(asking);
    if (!target.ok()) {
      log::stream().debug("[Bulk] Head did not read ({}); will look again", target.error().message());
      continue;
    }
    pace.observe(run->stats->head.load());
    // A lagging answer never moves the stream back; after a reorganisation
    // that shortened the chain, nothing is read until it is as long again.
    if (!*target || **target < run->plan->to()) continue;
    if (**target > run->plan->to()) {
      // A head is taken once its block can be read: a node may announce a
      // block its load balancer's other backends do not have yet.
      auto reading = read_headers(run, **target, **target);
      auto header = co_await std::move(reading);
      if (!header.ok()) {
        log::stream().debug("[Bulk] Block {} announced but not readable yet ({})", **target, header.error().message());
        continue;
      }
    }
    run->plan->extend_to(**target);
    run->watch_from = **target >= run->request.keep_blocks ? **target - run->request.keep_blocks + 1 : 0;
    if (!run->plan->more()) {
      run->stats->behind_since.store(0);
      continue;
    }
    if (run->stats->behind_since.load() == 0) run->stats->behind_since.store(unix_now());
    auto passing = run_pass(run);
    const auto end = co_await std::move(passing);
    if (end == PassEnd::ReaderLeft) {
      log::stream().info("[Bulk] Receiver dropped, stopping");
      co_return;
    }
    if (end == PassEnd::Done) run->stats->behind_since.store(0);
  }
}

asio::awaitable<void> run_all(std::shared_ptr<Run> run) {
  auto passing = run_pass(run);
  if (co_await std::move(passing) == PassEnd::ReaderLeft) {
    log::stream().info("[Bulk] Receiver dropped, stopping");
    co_return;
  }
  if (run->request.follow) co_await follow_head(run);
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
  std::uint64_t requests = 0, overloads = 0, wire = 0, inflated = 0, calls = 0;
  for (const auto& e : run->pool->endpoints()) {
    requests += e->counters().http_requests.load();
    calls += e->counters().calls.load();
    overloads += e->counters().overloads.load();
    const auto bytes = e->transport()->body_bytes();
    wire += bytes.wire;
    inflated += bytes.inflated;
  }
  run->stats->bytes_wire.store(wire);
  run->stats->bytes_inflated.store(inflated);
  run->stats->http_requests.store(requests);
  run->stats->calls.store(calls);
  const auto& ways = run->facts->block_reader().counts();
  run->stats->blocks_whole.store(ways.whole.load());
  run->stats->blocks_by_hash.store(ways.by_hash.load());
  run->stats->blocks_receipts.store(ways.receipts.load());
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
  std::vector<std::string> feed_urls;
  std::erase_if(request.rpc_urls, [&](const std::string& url) {
    if (!rpc::is_websocket_url(url)) return false;
    feed_urls.push_back(url);
    return true;
  });
  if (!feed_urls.empty() && !request.follow) {
    co_return value_error("WebSocket endpoints only announce new heads, when following the head (follow=True)");
  }
  if (request.rpc_urls.empty()) {
    co_return value_error("A WebSocket endpoint only announces new heads: give an http(s) endpoint to read from too");
  }
  if (request.protocols.empty()) co_return value_error("At least one protocol must be provided");
  if (request.max_concurrency == 0) co_return value_error("max_concurrency must be at least 1");
  if (request.target_logs == 0) co_return value_error("target_logs must be at least 1");
  if (request.initial_blocks == 0 || request.max_blocks == 0) co_return value_error("block spans must be at least 1");
  if (!(request.request_timeout > 0) || request.request_timeout > 86400) co_return value_error("request_timeout must be a positive number of seconds");
  if (request.follow && (!(request.poll_interval > 0) || request.poll_interval > 3600)) {
    co_return value_error("poll_interval must be a positive number of seconds, at most 3600");
  }
  if (request.follow && request.keep_blocks == 0) co_return value_error("keep_blocks must be at least 1");
  if (request.follow && request.to_block) co_return value_error("to_block must be None when following the head");
  if (request.to_block && *request.to_block < request.from_block) co_return value_error("to_block must not be lower than from_block");
  if (request.block_reads != "auto" && request.block_reads != "whole" && request.block_reads != "by_hash" &&
      request.block_reads != "receipts") {
    co_return value_error("block_reads must be one of auto, whole, by_hash, receipts");
  }

  auto run = std::make_shared<Run>();
  for (const auto& name : request.protocols) {
    if (name == "uniswap_v2") run->topics.push_back(chain::uniswap_v2_swap_topic());
    else if (name == "uniswap_v3") run->topics.push_back(chain::uniswap_v3_swap_topic());
    else if (name == "uniswap_v4") run->topics.push_back(chain::uniswap_v4_swap_topic());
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
    auto asking = read_target(run->pool, request, nullptr);
    auto target = co_await std::move(asking);
    if (!target.ok()) {
      if (request.finalized) {
        co_return value_error("confirmations=\"finalized\" needs endpoints that report a finalized block (" +
                              target.error().message() + "); give a number of confirmations instead");
      }
      co_return EntryError{Kind::Runtime, "Failed to read the head block: " + target.error().message()};
    }
    if (*target && **target >= request.from_block) {
      run->to_block = **target;
    } else if (request.follow && request.from_block > 0) {
      run->to_block = request.from_block - 1;  // nothing yet: the blocks come as the head moves
    } else {
      co_return value_error("from_block is above the confirmed head");
    }
  }
  run->network = facts::NetworkAddresses::resolve_bulk(run->pool->chain_id(), request.network_overrides);
  if (request.factories) {
    auto chosen = facts::choose_factories(*request.factories, run->pool->chain_id());
    if (!chosen.ok()) co_return value_error(chosen.error().message());
    run->factories = std::move(chosen).value();
  }
  if (request.enrich_usd) say_network(run->pool->chain_id(), run->network, request.network_overrides.has_value());
  run->facts = std::make_shared<facts::RunFacts>(run->pool, run->network, request.enrich_usd);
  if (request.block_reads == "whole") run->facts->block_reader().always(BlockWay::Full);
  else if (request.block_reads == "by_hash") run->facts->block_reader().always(BlockWay::Transactions);
  else if (request.block_reads == "receipts") run->facts->block_reader().always(BlockWay::Receipts);
  run->plan.emplace(runs::RangePlan::sized(request.from_block, run->to_block,
                                           runs::RangeSizerOptions{request.target_logs, request.initial_blocks, request.max_blocks}));
  // A short span is worked on as several ranges at once, not one request after another.
  run->plan->spread_over(request.ranges_ahead);
  if (request.follow) {
    run->chain.emplace(request.keep_blocks);
    run->watch_from = run->to_block >= request.keep_blocks ? run->to_block - request.keep_blocks + 1 : 0;
  }
  run->stats = std::make_shared<BulkStats>();
  for (const auto& e : run->pool->endpoints()) {
    run->stats->endpoints.push_back({e->url(), e->shared_counters()});
    if (e->head() > run->stats->head.load()) run->stats->head.store(e->head());
  }
  run->queue = std::make_shared<stream::StreamQueue>(std::max<std::uint64_t>(request.ranges_ahead, 2));
  run->request = std::move(request);
  run->feed_urls = std::move(feed_urls);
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

asio::awaitable<Result<std::vector<std::optional<runs::BlockHeader>>>> read_block_headers(
    std::vector<std::string> rpc_urls, std::vector<std::uint64_t> numbers, double request_timeout,
    std::optional<std::uint64_t> chain_id) {
  endpoints::EndpointOptions options;
  options.request_timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(request_timeout * 1e9));
  auto connecting = endpoints::EndpointPool::connect(std::move(rpc_urls), options, chain_id);
  auto pool = co_await std::move(connecting);
  if (!pool.ok()) co_return std::move(pool).error();
  std::vector<rpc::RpcCall> calls;
  for (auto n : numbers) calls.push_back(header_call(n));
  auto asking = (*pool)->call_batch(std::move(calls));
  auto answers = co_await std::move(asking);
  if (!answers.ok()) co_return std::move(answers).error();
  std::vector<std::optional<runs::BlockHeader>> out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto& answer = (*answers)[i];
    if (!answer.ok()) co_return answer.error().wrap("block " + std::to_string(numbers[i]) + ": " + answer.error().message());
    auto header = parse_header(*answer, numbers[i]);
    if (!header.ok()) co_return std::move(header).error();
    out.push_back(*header);
  }
  co_return out;
}

}  // namespace quorvane::bulk
