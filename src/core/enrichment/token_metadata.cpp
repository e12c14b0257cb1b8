/*
 * Resolves each distinct pool to its two token addresses, then fetches symbol and decimals for
 * each distinct token, then writes both onto the records. The three phases run in order: pools one
 * at a time with a fixed pause after each, tokens one per batch with a pause between batches, then
 * one pass over the records. pool_map and token_map, local to the call, carry results from the
 * fetch phases to that final pass. Failed lookups are logged and leave fields absent; the
 * coroutine returns success on every path.
 */
#include "token_metadata.hpp"

#include <map>
#include <set>

#include "chain/address.hpp"
#include "logging.hpp"
#include "parse_address.hpp"
#include "runtime/timeout.hpp"
#include "service/pool_tokens.hpp"

namespace quorvane::enrichment {
namespace {

using namespace std::chrono_literals;
using Tokens = std::pair<chain::Address, chain::Address>;

// Pools are resolved one after another whatever this is; it appears only in the per-pool log line.
constexpr std::size_t kPoolsPerBatch = 1;
// The pause follows every pool lookup, the last and failed ones included, so 5 pools take at least
// 500 ms.
constexpr auto kPoolPause = 100ms;
// With one token per batch, the batch count equals the token count, and a "partial success" batch
// is simply one failed token.
constexpr std::size_t kTokensPerBatch = 1;

asio::awaitable<std::optional<Tokens>> resolve_pool(const service::QuorvaneService& service, const std::string& pool,
                                                    const std::string& protocol) {
  auto& log = log::enrichment_token_metadata();
  // Only "uniswap_v2" and "uniswap_v3" get a label. Any other protocol gets a warning and no
  // tokens, so its records are counted as unresolved later.
  const char* label = protocol == "uniswap_v2" ? "V2" : protocol == "uniswap_v3" ? "V3" : nullptr;
  if (label == nullptr) {
    log.warn("Unknown protocol for token metadata: {}", protocol);
    co_return std::nullopt;
  }
  auto address = parse_address(pool);
  if (!address.ok()) {
    log.debug("Invalid pool address for {}: {}", label, address.error().message());
    co_return std::nullopt;
  }
  // Both protocols use the same lookup; the label only shapes log text.
  auto tokens = co_await service::lookup_pool_tokens(service.orchestrator(), *address);
  if (!tokens.ok()) {
    log.debug("Failed to get {} pool tokens for {}: {}", label, chain::to_checksum(*address), tokens.error().message());
    co_return std::nullopt;
  }
  co_return *tokens;
}

// Symbol and decimals of one of the pool's tokens, when its metadata was found.
void write_token(SwapEvent& e, const std::map<chain::Address, service::TokenInfo>& token_map,
                 const chain::Address& token, int which) {
  // Metadata that was never fetched leaves this side untouched, so token0's symbol can be set
  // while token1's stays absent. A `which` of 0 writes token0 fields; any other value writes
  // token1 fields.
  const auto found = token_map.find(token);
  if (found == token_map.end()) return;
  const auto& info = found->second;
  const bool first = which == 0;
  e.add_enriched_text(first ? "token0_symbol" : "token1_symbol", info.symbol);
  e.add_enriched_field(first ? "token0_decimals" : "token1_decimals", std::uint64_t{info.decimals});
  (first ? e.token0_symbol : e.token1_symbol) = info.symbol;
  if (first) {
    log::enrichment_token_metadata().debug("[TokenMetadata] Set token0_symbol to {} for pool {} in block {}", info.symbol,
                                           e.pool_address, e.block_number);
  } else {
    log::enrichment_token_metadata().debug("[TokenMetadata] Set token1_symbol to {} for pool {} in block {}", info.symbol,
                                           e.pool_address, e.block_number);
  }
  (first ? e.token0_decimals : e.token1_decimals) = info.decimals;
}

}  // namespace

asio::awaitable<Result<Unit>> TokenMetadataEnricher::enrich(std::vector<SwapEvent>& events,
                                                            const service::QuorvaneService& service) const {
  if (events.empty()) co_return Unit{};
  auto& log = log::enrichment_token_metadata();
  const auto start = std::chrono::steady_clock::now();
  log.info("🚀 [TokenMetadataEnricher] Starting enrichment for {} events", events.size());

  // The key pairs address with protocol, so one address seen under two protocols is looked up
  // twice. pool_map is keyed by address alone, so a later successful lookup in set order
  // overwrites an earlier one.
  std::set<std::pair<std::string, std::string>> distinct_pools;
  for (const auto& e : events) distinct_pools.emplace(e.pool_address, e.dex_protocol);
  log.info("📋 [TokenMetadataEnricher] Found {} unique pools to process", distinct_pools.size());

  std::map<std::string, Tokens> pool_map;
  for (const auto& [pool, protocol] : distinct_pools) {
    log.info("🔄 [TokenMetadataEnricher] Processing batch of {} pools (max concurrent: {})", kPoolsPerBatch,
             kPoolsPerBatch);
    if (auto tokens = co_await resolve_pool(service, pool, protocol)) pool_map.insert_or_assign(pool, *tokens);
    co_await runtime::sleep_for(kPoolPause);
  }

  std::set<chain::Address> distinct_tokens;
  int resolved = 0, unresolved = 0;
  for (const auto& e : events) {
    const auto it = pool_map.find(e.pool_address);
    // unresolved counts records, not pools: three swaps in one unknown pool add three.
    if (it == pool_map.end()) {
      ++unresolved;
      log.debug("❌ [TokenMetadataEnricher] No tokens found for pool: {}", e.pool_address);
      continue;
    }
    ++resolved;
    distinct_tokens.insert(it->second.first);
    distinct_tokens.insert(it->second.second);
  }
  log.info("🪙 [TokenMetadataEnricher] Pool token resolution: {} successful, {} failed", resolved, unresolved);
  log.info("🪙 [TokenMetadataEnricher] Found {} unique token addresses to enrich", distinct_tokens.size());
  log.info("⚡ [TokenMetadataEnricher] Starting bulk token metadata fetch for {} tokens", distinct_tokens.size());

  std::vector<std::pair<chain::Address, QResult<service::TokenInfo>>> answers;
  if (!distinct_tokens.empty()) {
    const auto fetch_start = std::chrono::steady_clock::now();
    // Fewer than 4 tokens pause 200 ms between batches, otherwise 800 ms. For 10 tokens that is 9
    // pauses of 800 ms, at least 7.2 s, each becoming 1.6 s after a failed batch.
    const auto base_pause = distinct_tokens.size() < 4 ? 200ms : 800ms;
    log.info("🎯 [TokenMetadataEnricher] ULTRA-CONSERVATIVE strategy: batch_size={}, delay={}ms for {} tokens",
             kTokensPerBatch, base_pause.count(), distinct_tokens.size());
    const std::vector<chain::Address> tokens(distinct_tokens.begin(), distinct_tokens.end());
    // Ceiling division, which here equals tokens.size(). distinct_tokens is non-empty in this
    // branch, so batches is at least 1 and the percentage below never divides by zero.
    const std::size_t batches = (tokens.size() + kTokensPerBatch - 1) / kTokensPerBatch;
    int good_batches = 0;
    for (std::size_t k = 0; k < batches; ++k) {
      const std::size_t first = k * kTokensPerBatch;
      const std::size_t count = std::min(kTokensPerBatch, tokens.size() - first);
      log.debug("🔄 [TokenMetadataEnricher] Processing batch {} of {} tokens", k + 1, count);
      const auto batch_start = std::chrono::steady_clock::now();
      std::size_t answered = 0;
      for (std::size_t i = first; i < first + count; ++i) {
        // The token is sent in checksum form, with "DIRECT_API" as the chunk id.
        auto info = co_await service.get_token_metadata_with_chunk_id(chain::to_checksum(tokens[i]), "DIRECT_API");
        if (info.ok()) ++answered;
        answers.emplace_back(tokens[i], std::move(info));
      }
      const bool failed = answered != count;
      if (failed) {
        log.debug("⚠️ [TokenMetadataEnricher] Batch {} partial success: {}/{} in {}", k + 1, answered, count,
                  logging::format_duration(std::chrono::steady_clock::now() - batch_start));
      } else {
        ++good_batches;
      }
      // No pause after the last batch.
      if (k + 1 < batches) co_await runtime::sleep_for(failed ? base_pause * 2 : base_pause);
    }
    log.info("⚡ [TokenMetadataEnricher] Adaptive fetch completed in {}: {}/{} batches successful ({:.1f}%)",
             logging::format_duration(std::chrono::steady_clock::now() - fetch_start), good_batches, batches,
             static_cast<double>(good_batches) / static_cast<double>(batches) * 100.0);
  }

  std::map<chain::Address, service::TokenInfo> token_map;
  int fetched = 0, fetch_failed = 0;
  // Each token appears here once, because the fetch list came from a set.
  for (auto& [address, info] : answers) {
    if (info.ok()) {
      token_map.insert_or_assign(address, *info);
      ++fetched;
    } else {
      log.debug("❌ [TokenMetadataEnricher] Error fetching metadata for token {}: {}", chain::to_checksum(address),
                info.error().message());
      ++fetch_failed;
    }
  }
  log.info("📊 [TokenMetadataEnricher] Token metadata fetch results: {} successful, {} failed", fetched, fetch_failed);

  int enriched = 0;
  // A record whose pool resolved gets both token addresses, as checksum text in its enriched
  // fields and its fixed fields, even when no metadata came back; enriched counts these records.
  // Trade direction later reads token0_address and token1_address through get_enriched_string.
  if (!pool_map.empty()) {
    for (auto& e : events) {
      const auto it = pool_map.find(e.pool_address);
      if (it == pool_map.end()) continue;
      const std::string t0 = chain::to_checksum(it->second.first);
      const std::string t1 = chain::to_checksum(it->second.second);
      e.add_enriched_text("token0_address", t0);
      e.add_enriched_text("token1_address", t1);
      e.token0_address = t0;
      e.token1_address = t1;
      if (!token_map.empty()) {
        write_token(e, token_map, it->second.first, 0);
        write_token(e, token_map, it->second.second, 1);
      }
      ++enriched;
    }
  }
  log.info("✅ [TokenMetadataEnricher] Completed enrichment for {}/{} events in {}", enriched, events.size(),
           logging::format_duration(std::chrono::steady_clock::now() - start));
  log.info("📊 [TokenMetadataEnricher] Final stats - Events: {}, Pools resolved: {}, Tokens found: {}, Tokens enriched: {}/{}",
           events.size(), resolved, distinct_tokens.size(), fetched, distinct_tokens.size());
  co_return Unit{};
}

}  // namespace quorvane::enrichment
