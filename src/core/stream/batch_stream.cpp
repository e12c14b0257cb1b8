/*
 * Builds a swap stream. stream_dex_swaps validates the request, derives a config and a service,
 * runs a bounded warmup, assembles the enrichment pipeline and spawns task_main on the runtime
 * strand, returning the queue's receiving side at once. run_task splits the block range into fixed
 * chunks and runs compute_chunk on up to in_flight of them concurrently; each chunk fetches logs
 * per protocol, decodes swaps, lets the event pipeline release them, then enriches, filters and
 * builds one record batch. Results go to the queue in completion order with errors as text items,
 * events still held back are flushed as a last batch, and task_main closes the sending side at the
 * end.
 */
#include "batch_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <map>

#include "enrichment/enricher_names.hpp"
#include "enrichment/price_usd.hpp"
#include "log_fetch.hpp"
#include "logging.hpp"
#include "parse_address.hpp"
#include "runs/range_runner.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "stream_protocols.hpp"
#include "stream_text.hpp"

namespace quorvane::stream {
namespace {

namespace asio = boost::asio;

using enrichment::EnrichmentPipeline;
using service::QuorvaneService;

// Warmup is best effort: a few seconds, then the stream goes on without it.
constexpr std::chrono::seconds kWarmupLimit{5};

template <typename... Args>
void print_line(fmt::format_string<Args...> format, Args&&... args) {
  print_stderr(fmt::format(format, std::forward<Args>(args)...));
}

// State shared by every chunk coroutine of one stream through a shared pointer. pool is filled by
// run_task from address after parsing, and chunk_count once the range plan is made; in_flight is
// how many chunks run at once and blocks_per_chunk how many blocks each covers.
struct Task {
  std::vector<std::string> protocols;
  std::optional<std::string> address;
  QuorvaneService service;
  StreamQueuePtr queue;
  EnrichmentPipeline enrichment;
  EventPipeline events;
  std::uint64_t blocks_per_chunk;
  std::uint64_t in_flight;
  std::uint64_t from_block;
  std::uint64_t to_block;
  std::optional<chain::Address> pool;
  std::uint64_t chunk_count = 0;
};

// hand_on sends the error texts before the batch.
struct ChunkResult {
  std::vector<std::string> errors;             // log retrievals that failed for good
  std::optional<Result<RecordBatch>> batch;    // nothing: nothing to send
};

// Nothing in a chunk stops the stream: unknown protocols are skipped with a printed line, failed
// log fetches become error texts, and enrichment or batch failures are printed while the batch
// result is still returned.
asio::awaitable<ChunkResult> compute_chunk(std::shared_ptr<Task> t, runs::Range chunk) {
  auto& log = log::stream();
  ChunkResult result;
  const auto first = chunk.first;
  const auto last = chunk.last;
  log.info("⏱️ [Stream Task] Processing batch {}/{}: blocks {} to {}", chunk.seq + 1, t->chunk_count, first, last);
  const auto retrieval = retrieval_for(t->service.config());
  std::vector<SwapEvent> records;
  for (const auto& protocol : t->protocols) {
    const auto entry = find_protocol(protocol);
    if (!entry) {
      print_line("[Stream Task] Unknown protocol: {}", protocol);
      continue;
    }
    chain::LogFilter filter;
    filter.from_block = first;
    filter.to_block = last;
    filter.address = t->pool;
    // One request per protocol, restricted to that protocol's event topic and, when a pool was
    // given, to its address.
    filter.topic0 = {*entry->topic};
    auto fetching = fetch_chunk_logs(t->service.orchestrator(), filter, retrieval);
    auto logs = co_await std::move(fetching);
    std::vector<SwapEvent> decoded;
    if (logs.ok()) {
      if (retrieval == LogRetrieval::Racing) {
        log.info("✅ [{}] Got {} raw logs for blocks {} to {}", protocol, logs->size(), first, last);
      } else {
        log.info("✅ [{}] Got {} sharded logs for blocks {} to {}", protocol, logs->size(), first, last);
      }
      decoded = entry->extract_swaps(*logs);
    } else {
      const auto& text = logs.error().message();
      // A provider restriction is logged at debug level only, but it is still recorded as an error
      // below.
      if (rpc::requires_address(logs.error())) {
        log.debug("⚠️ [{}] Provider restriction - using fallback (expected behavior)", protocol);
      } else {
        log.warn("❌ [{}] RPC error: {}", protocol, text);
      }
      // Said out loud: a chunk that silently lacked these blocks would look complete.
      result.errors.push_back(fmt::format("Error fetching logs for {} blocks {} to {}: {}", protocol, first, last, text));
    }
    log.info("🔄 [{}] Extracted {} swap events", protocol, decoded.size());
    records.insert(records.end(), std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
  }
  // With no swaps from any protocol, the result carries only the error texts and no batch.
  if (records.empty()) co_return result;
  t->service.stats().events_extracted.fetch_add(records.size());
  // The event pipeline may hold events back; when it releases none, no batch is built for this
  // chunk.
  auto released = t->events.process_events(std::move(records));
  if (released.empty()) co_return result;

  const auto start = std::chrono::steady_clock::now();
  auto enriching = t->enrichment.enrich_all(released, t->service);
  auto enriched = co_await std::move(enriching);
  // A failed enrichment is counted but does not discard the events: they are still filtered and
  // batched below.
  if (!enriched.ok()) {
    print_line("[Stream Task] Error during enrichment: {}", enriched.error().message());
    t->service.stats().enrichment_errors.fetch_add(1);
  } else {
    log.info("✨ [Stream Task] Successfully enriched {} events in {}", released.size(),
             logging::format_duration(std::chrono::steady_clock::now() - start));
    t->service.stats().events_enriched.fetch_add(released.size());
  }
  const auto before = released.size();
  auto kept = apply_filters(t->service.config(), released);
  if (kept.size() != before) log.debug("[Stream Task] Filtered {} events to {} after applying filters", before, kept.size());
  auto batch = create_batch_from_swap_events(kept);
  if (!batch.ok()) print_line("[Stream Task] Error creating batch from events: {}", batch.error().message());
  // A failed batch is stored too, so hand_on forwards its message to the reader.
  result.batch.emplace(std::move(batch));
  co_return result;
}

// Rethrows to reach the stored exception's what(); any other thrown type gives a fixed text.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<void> run_task(std::shared_ptr<Task> t) {
  auto& log = log::stream();
  auto& stats = t->service.stats();
  const auto& config = t->service.config();
  log.info("🚀 [Stream Config] Using {} mode: batch_size={}, max_concurrent_batches={}",
           display_name(config.streaming_mode), t->blocks_per_chunk, t->in_flight);

  // A bad pool address ends the task with the message as the only stream item; task_main then
  // closes the queue.
  if (t->address) {
    auto parsed = parse_address(*t->address);
    if (!parsed.ok()) {
      const std::string text = "Invalid pool address: " + parsed.error().display();
      log.info("[Stream Task] {}", text);
      StreamItem item{text};
      co_await t->queue->send(std::move(item));
      co_return;
    }
    t->pool = *parsed;
  }

  // protocols is not empty here, since stream_dex_swaps refuses an empty list. The one-block
  // request's result is only logged.
  if (const auto first = find_protocol(t->protocols.front())) {
    chain::LogFilter filter;
    filter.from_block = t->from_block;
    filter.to_block = t->from_block;
    filter.address = t->pool;
    filter.topic0 = {*first->topic};
    auto warmup = co_await t->service.orchestrator().get_logs(filter);
    if (warmup.ok()) log.info("✅ [Stream Task] Log warmup succeeded");
    else log.info("⚠️ [Stream Task] Log warmup non-fatal: {}", warmup.error().message());
  }

  // stream_dex_swaps has already refused a reversed range and a zero batch size, and chunking_for
  // gives one block per chunk in the other modes.
  auto plan = runs::RangePlan::fixed(t->from_block, t->to_block, t->blocks_per_chunk);
  t->chunk_count = *plan.count();
  const std::string protocols = protocol_list(t->protocols);
  const std::string pool_label = t->address ? "pool " + *t->address : "all pools";
  log.info("🚀 [Stream Task] Starting stream for protocols {} {}", protocols, pool_label);
  log.info("📆 [Stream Task] Blocks: {} to {}, batch size: {}, max concurrent chunks: {}, total batches: {}",
           t->from_block, t->to_block, t->blocks_per_chunk, t->in_flight, t->chunk_count);

  // Chunks are taken in completion order; a chunk that threw is reported, never
  // skipped in silence, and the next one starts in its place.
  std::uint64_t completed = 0;
  // Each send reports whether the reader is still there; false stops further delivery.
  auto deliver = [&](StreamItem item) -> asio::awaitable<bool> { co_return co_await t->queue->send(std::move(item)); };
  // Returns false as soon as a send fails, which ends run_ranges. A chunk that threw is reported
  // as text with its block range and is still counted in completed.
  auto hand_on = [&](runs::RangeResult<ChunkResult> done) -> asio::awaitable<bool> {
    const auto& range = done.range;
    if (done.error) {
      const std::string text = exception_text(done.error);
      print_line("[Stream Task] Error in chunk {}: {}", range.seq, text);
      StreamItem item{fmt::format("Error in chunk {} (blocks {} to {}): {}", range.seq, range.first, range.last, text)};
      if (!co_await deliver(std::move(item))) co_return false;
      ++completed;
      co_return true;
    }
    auto& chunk = *done.value;
    for (auto& error : chunk.errors) {
      StreamItem item{error};
      if (!co_await deliver(std::move(item))) co_return false;
    }
    if (chunk.batch) {
      auto& batch = *chunk.batch;
      if (batch.ok()) {
        const auto rows = batch->num_rows();
        StreamItem item{std::move(batch).value()};
        if (!co_await deliver(std::move(item))) co_return false;
        stats.batches_emitted.fetch_add(1);
        stats.rows_emitted.fetch_add(static_cast<std::uint64_t>(rows));
        log.debug("[Stream Task] Completed chunk {}", range.seq);
      } else {
        print_line("[Stream Task] Error in chunk {}: {}", range.seq, batch.error().message());
        StreamItem item{batch.error().message()};
        if (!co_await deliver(std::move(item))) co_return false;
      }
    }
    ++completed;
    co_return true;
  };
  // No record of a block below every chunk still to finish can arrive any more:
  // its identity is no longer needed to spot a duplicate.
  auto forget = [t](std::optional<std::uint64_t> lowest) { t->events.forget_below(lowest.value_or(t->to_block)); };
  bool receiver_gone = false;
  {
    // A reader that went away stops the work at once: the chunks in flight are
    // cancelled rather than fetched for nobody.
    using namespace asio::experimental::awaitable_operators;
    // AsFinished hands each chunk on as it completes, so batches can reach the reader out of block
    // order.
    const runs::RunnerOptions options{t->in_flight, runs::Delivery::AsFinished};
    bool stopped_by_reader = false;
    auto running = runs::run_ranges<ChunkResult>(
        plan, options, [t](runs::Range chunk) { return compute_chunk(t, chunk); },
        [&](runs::RangeResult<ChunkResult> done) -> asio::awaitable<bool> {
          auto handing = hand_on(std::move(done));
          const bool delivered = co_await std::move(handing);
          if (!delivered) stopped_by_reader = true;
          co_return delivered;
        },
        forget);
    auto closed = t->queue->until_receiver_closed();
    // The || operator ends when either side finishes and cancels the other; index 1 means the
    // receiver closed first, while stopped_by_reader covers a send that failed inside run_ranges.
    auto ended = co_await (std::move(running) || std::move(closed));
    receiver_gone = stopped_by_reader || ended.index() == 1;
  }
  if (receiver_gone) log.info("[Stream Task] Receiver dropped, stopping stream");

  // Runs even when the reader has gone: events the pipeline still holds are enriched, filtered and
  // sent as one last batch, whose send then just reports the dropped receiver.
  auto remaining = t->events.flush_remaining_events();
  if (!remaining.empty()) {
    const auto start = std::chrono::steady_clock::now();
    auto enriching = t->enrichment.enrich_all(remaining, t->service);
    auto enriched = co_await std::move(enriching);
    // As in compute_chunk, an enrichment failure is printed and the events are still batched.
    if (!enriched.ok()) {
      print_line("[Stream Task] Error enriching remaining events: {}", enriched.error().message());
    } else {
      log.info("✨ [Stream Task] Successfully enriched {} remaining events in {}", remaining.size(),
               logging::format_duration(std::chrono::steady_clock::now() - start));
    }
    auto kept = apply_filters(config, std::move(remaining));
    if (!kept.empty()) {
      auto batch = create_batch_from_swap_events(kept);
      if (!batch.ok()) {
        print_line("[Stream Task] Error creating batch from remaining events: {}", batch.error().message());
      } else {
        StreamItem item{std::move(batch).value()};
        if (co_await t->queue->send(std::move(item))) {
          log.info("[Stream Task] Flushed {} remaining events", kept.size());
        } else {
          log.info("[Stream Task] Receiver dropped during flush");
        }
      }
    }
  }
  log.info("[Stream Task] Stream complete, processed {} chunks", completed);
}

// Ends the stream (closes the sending side) however the task finishes.
asio::awaitable<void> task_main(std::shared_ptr<Task> t) {
  std::optional<std::string> failure;
  try {
    co_await run_task(t);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    // Closing without a word would end the stream looking complete.
    print_line("[Stream Task] Stream task failed: {}", *failure);
    StreamItem item{"Stream task failed: " + *failure};
    // Sent before close_sender, so the reader receives it as the last item.
    co_await t->queue->send(std::move(item));
  }
  t->queue->close_sender();
}

}  // namespace

// Returns blocks per chunk and chunks in flight. Only Custom uses streaming_batch_size; the other
// modes use one-block chunks, Immediate with 12 in flight and Throughput with 1. The return after
// the switch covers a value outside the four enumerators.
std::pair<std::uint64_t, std::uint64_t> chunking_for(const QuorvaneConfig& config) {
  switch (config.streaming_mode) {
    case StreamingMode::Immediate: return {1, 12};
    case StreamingMode::Balanced: return {1, config.max_concurrent_batches};
    case StreamingMode::Throughput: return {1, 1};
    case StreamingMode::Custom: return {config.streaming_batch_size, config.max_concurrent_batches};
  }
  return {1, config.max_concurrent_batches};
}

asio::awaitable<Result<BatchStream, EntryError>> stream_dex_swaps(BatchStreamRequest request) {
  using Kind = EntryError::Kind;
  auto value_error = [](std::string m) { return EntryError{Kind::Value, std::move(m)}; };
  if (request.rpc_urls.empty()) co_return value_error("At least one RPC URL must be provided");
  if (request.protocols.empty()) co_return value_error("At least one protocol must be provided");
  // Zero chunks in flight or zero blocks per chunk would end the stream at once with
  // nothing and no error; a reversed range has no chunks. Refused up front.
  if (request.max_concurrent_chunks && *request.max_concurrent_chunks == 0)
    co_return value_error("max_concurrent_chunks must be at least 1");
  if (request.batch_size && *request.batch_size == 0) co_return value_error("batch_size must be at least 1");
  if (request.to_block < request.from_block) co_return value_error("to_block must not be lower than from_block");

  auto queue = std::make_shared<StreamQueue>(10);
  log::stream().info("[Stream Task] Using real RPC with {} URLs", request.rpc_urls.size());
  QuorvaneConfig config;
  // A batch_size selects Custom mode on the default config, with 10 chunks in flight unless given;
  // otherwise the balanced preset applies, with an optional in-flight override. For example,
  // batch_size 50 and no max_concurrent_chunks gives 50-block chunks, 10 at a time.
  if (request.batch_size) {
    config = QuorvaneConfig::default_config();
    config.streaming_batch_size = *request.batch_size;
    config.max_concurrent_batches = request.max_concurrent_chunks.value_or(10);
    config.streaming_mode = StreamingMode::Custom;
  } else {
    config = QuorvaneConfig::balanced_streaming();
    if (request.max_concurrent_chunks) config.max_concurrent_batches = *request.max_concurrent_chunks;
  }
  config.rpc_urls = request.rpc_urls;
  if (request.routers) config.routers = request.routers;

  auto creating = QuorvaneService::create(config);
  auto created = co_await std::move(creating);
  if (!created.ok()) co_return EntryError{Kind::Runtime, "Failed to create service: " + created.error().display()};
  QuorvaneService service = std::move(created).value();
  // Warmup only fills caches: against a slow or silent endpoint the stream starts
  // without it rather than keeping its caller waiting.
  if (!co_await runtime::with_timeout(service.warmup_streaming_session(), kWarmupLimit)) {
    log::stream().warn("⚠️ [Stream Task] Warmup did not finish within {}s; starting without it",
                       std::chrono::duration_cast<std::chrono::seconds>(kWarmupLimit).count());
  }

  // Enricher order: transaction, then timestamp only when requested, token metadata and trade
  // direction, with the USD price enricher appended last when requested.
  std::vector<std::string> names = {"transaction"};
  if (request.enrich_timestamps.value_or(false)) names.push_back("timestamp");
  names.push_back("token_metadata");
  names.push_back("trade_direction");
  auto pipeline = enrichment::from_names(names);
  if (!pipeline.ok()) co_return EntryError{Kind::Runtime, "Failed to create enrichment pipeline: " + pipeline.error().message()};
  if (request.enrich_usd.value_or(false)) pipeline->add_enricher(std::make_shared<enrichment::PriceUsdEnricher>());
  EventPipeline events(0, std::chrono::seconds(300));

  // Read from the service's config, which is the copy made in create from the config built above.
  const auto [blocks_per_chunk, in_flight] = chunking_for(service.config());
  auto task = std::make_shared<Task>(Task{request.protocols, request.address, service, queue, std::move(pipeline).value(),
                                          events, blocks_per_chunk, in_flight, request.from_block, request.to_block,
                                          std::nullopt});
  // Spawned detached on the runtime strand; the caller gets the stream immediately and reads it
  // while the task runs.
  asio::co_spawn(runtime::get().strand(), task_main(task), asio::detached);
  co_return BatchStream{queue, events, service};
}

}  // namespace quorvane::stream
