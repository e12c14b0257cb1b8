/*
 * Streams swaps block by block, one Arrow record batch per record, with no chunking or reordering.
 * stream_individual_swaps checks the request and then spawns task_main on the runtime strand.
 * task_main races run_task against the receiver going away, and it always closes the sending side
 * at the end. run_task builds and warms up a service, fetches logs for each block and each
 * protocol, and sends each enriched, kept record through the queue. Set-up failures, fetch errors
 * and uncaught exceptions reach the consumer as text items instead of batches.
 */
#include "individual_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>

#include "enrichment/enricher_names.hpp"
#include "enrichment/price_usd.hpp"
#include "log_fetch.hpp"
#include "logging.hpp"
#include "parse_address.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "stream_protocols.hpp"
#include "stream_text.hpp"

namespace quorvane::stream {
namespace {

using service::QuorvaneService;


// Sends a set-up failure as the stream's only item.
asio::awaitable<void> fail_setup(const StreamQueuePtr& queue, std::string text) {
  // Whether the send succeeds is not checked, because the task ends right after it either way.
  log::individual_stream().info("[Individual Stream] {}", text);
  StreamItem item{std::move(text)};
  co_await queue->send(std::move(item));
}

asio::awaitable<void> run_task(IndividualStreamRequest request, StreamQueuePtr queue) {
  auto& log = log::individual_stream();
  QuorvaneConfig config = QuorvaneConfig::immediate_streaming();
  config.rpc_urls = request.rpc_urls;
  // Routers override the preset only when the request names some.
  if (request.routers) config.routers = request.routers;
  log.info("🚀 [Individual Stream] Using immediate streaming mode");
  auto creating = QuorvaneService::create(config);
  auto created = co_await std::move(creating);
  if (!created.ok()) {
    // After this return, task_main still closes the sender, so the consumer sees this text and
    // then the end of the stream.
    co_await fail_setup(queue, "Failed to create service: " + created.error().display());
    co_return;
  }
  QuorvaneService service = std::move(created).value();
  log.info("🔥 [Individual Stream] Performing global session warmup");
  // Best effort: a slow endpoint does not hold the stream back for long.
  if (co_await runtime::with_timeout(service.warmup_streaming_session(), std::chrono::seconds(5))) {
    log.info("✅ [Individual Stream] Warmup completed successfully");
  } else {
    log.warn("⚠️ [Individual Stream] Warmup did not finish within 5s; starting without it");
  }

  auto pipeline = request.enrich_timestamps.value_or(false) ? enrichment::EnrichmentPresets::standard()
                                                            : enrichment::EnrichmentPresets::minimal();
  // The USD enricher is appended after the preset's enrichers.
  if (request.enrich_usd.value_or(false)) pipeline.add_enricher(std::make_shared<enrichment::PriceUsdEnricher>());

  // An empty pool leaves the filter's address unset, so logs from any address match. The address
  // is parsed only after the service is created and warmed up.
  std::optional<chain::Address> pool;
  if (request.address) {
    auto parsed = parse_address(*request.address);
    if (!parsed.ok()) {
      co_await fail_setup(queue, "Invalid pool address: " + parsed.error().display());
      co_return;
    }
    pool = *parsed;
  }
  log.info("🚀 [Individual Stream] Starting individual event stream for protocols {}", protocol_list(request.protocols));
  log.info("📆 [Individual Stream] Blocks: {} to {}", request.from_block, request.to_block);

  // The range is inclusive on both ends. If from_block is above to_block, no block is visited.
  for (std::uint64_t block = request.from_block; block <= request.to_block; ++block) {
    log.info("📦 [Individual Stream] Processing block {}", block);
    for (const auto& protocol : request.protocols) {
      const auto entry = find_protocol(protocol);
      // An unknown name is reported again for every block, and the other protocols still run.
      if (!entry) {
        print_stderr("[Individual Stream] Unknown protocol: " + protocol);
        continue;
      }
      chain::LogFilter filter;
      filter.from_block = block;
      filter.to_block = block;
      filter.address = pool;
      filter.topic0 = {*entry->topic};
      auto fetching = fetch_chunk_logs(service.orchestrator(), filter, LogRetrieval::Racing);
      auto logs = co_await std::move(fetching);
      if (!logs.ok()) {
        const auto& text = logs.error().message();
        if (rpc::requires_address(logs.error())) {
          log.debug("⚠️ [{}] Provider restriction - using fallback (expected behavior)", protocol);
        } else {
          log.warn("❌ [{}] RPC error: {}", protocol, text);
        }
        // The consumer learns of the gap instead of seeing a stream that looks complete.
        StreamItem item{fmt::format("Error fetching logs for {} blocks {} to {}: {}", protocol, block, block, text)};
        // A false return from send means the receiver is gone, so the task stops.
        if (!co_await queue->send(std::move(item))) {
          log.info("[Individual Stream] Receiver dropped, stopping stream");
          co_return;
        }
        continue;
      }
      if (!logs->empty()) log.info("✅ [{}] Got {} raw logs for block {}", protocol, logs->size(), block);
      for (auto& record : entry->extract_swaps(*logs)) {
        log.info("⚡ [Individual Stream] Processing individual event from tx {}", record.tx_hash);
        // The record is copied so that, if enrichment fails, the element can be reset to the plain
        // record and still be sent.
        std::vector<SwapEvent> one{record};
        const auto start = std::chrono::steady_clock::now();
        auto enriching = pipeline.enrich_all(one, service);
        auto enriched = co_await std::move(enriching);
        if (enriched.ok()) {
          log.debug("✨ [Individual Stream] Enriched single event in {}",
                    logging::format_duration(std::chrono::steady_clock::now() - start));
        } else {
          log.warn("[Individual Stream] Error during enrichment: {}", enriched.error().message());
          one = {record};
        }
        // Records rejected by the service configuration are dropped quietly.
        if (!keep_record(service.config(), one.front())) continue;
        auto batch = create_batch_from_swap_events(one);
        if (!batch.ok()) {
          print_stderr("[Individual Stream] Error creating batch from single event: " + batch.error().message());
          continue;
        }
        log.info("📤 [Individual Stream] Streaming individual event");
        StreamItem item{std::move(batch).value()};
        if (!co_await queue->send(std::move(item))) {
          log.info("[Individual Stream] Receiver dropped, stopping stream");
          co_return;
        }
      }
    }
    // Without this, ++block would wrap to 0 when to_block is UINT64_MAX, and the loop would never
    // end.
    if (block == UINT64_MAX) break;
  }
  log.info("[Individual Stream] Individual event streaming complete");
}

asio::awaitable<void> task_main(IndividualStreamRequest request, StreamQueuePtr queue) {
  std::optional<std::string> failure;
  try {
    // Once nobody reads, the work stops where it stands, not at its next send: on a
    // sparse range that could be thousands of requests later.
    using namespace asio::experimental::awaitable_operators;
    // The || operator waits for whichever side finishes first and cancels the other. Index 1 means
    // the receiver closed before run_task finished. An exception from run_task propagates to the
    // catch below.
    auto ended = co_await (run_task(std::move(request), queue) || queue->until_receiver_closed());
    if (ended.index() == 1) log::individual_stream().info("[Individual Stream] Receiver dropped, stopping stream");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The message is only captured in the handler because co_await may not appear inside a catch
  // block.
  if (failure) {
    // Closing without a word would end the stream looking complete.
    print_stderr("[Individual Stream] Stream task failed: " + *failure);
    StreamItem item{"Stream task failed: " + *failure};
    co_await queue->send(std::move(item));
  }
  // This is reached on every path, so the receiver always sees the stream end.
  queue->close_sender();
}

}  // namespace

Result<StreamQueuePtr, EntryError> stream_individual_swaps(IndividualStreamRequest request) {
  // Bad arguments are rejected before any queue or task exists.
  if (request.rpc_urls.empty()) return EntryError{EntryError::Kind::Value, "At least one RPC URL must be provided"};
  if (request.protocols.empty()) return EntryError{EntryError::Kind::Value, "At least one protocol must be provided"};
  auto queue = std::make_shared<StreamQueue>(100);
  log::individual_stream().info("[Individual Stream] Using real-time individual event streaming");
  // The task is detached, and its results reach the caller only through the returned queue.
  asio::co_spawn(runtime::get().strand(), task_main(std::move(request), queue), asio::detached);
  return queue;
}

}  // namespace quorvane::stream
