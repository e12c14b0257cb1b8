#include "facts/run_facts.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "bulk/chain_reads.hpp"
#include "chain/address.hpp"
#include "chain/hex.hpp"
#include "enrichment/chainlink_price_service.hpp"
#include "facts/v4_pool_keys.hpp"
#include "logging.hpp"
#include "parse_address.hpp"

namespace quorvane::facts {
namespace {

namespace json = boost::json;
namespace mc = rpc::multicall;
using namespace bulk;  // the calls and their readers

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
asio::awaitable<Result<PlanAnswers>> run_plans(endpoints::EndpointPool& pool, std::vector<CallPlan> plans,
                                               std::vector<rpc::RpcCall> extra, std::vector<Result<json::value>>& extra_out) {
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
  auto asking = pool.call_batch(std::move(calls));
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
    auto asking_direct = pool.call_batch(std::move(direct));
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

// What V4 names the native currency by, and how it reads in the columns: the
// preset's native symbol, 18 decimals as on every EVM chain.
std::shared_ptr<const TokenFacts> native_currency_facts(const NetworkAddresses& network) {
  auto facts = std::make_shared<TokenFacts>();
  facts->checksum = chain::to_checksum(facts->address);
  if (network.preset != nullptr && !network.preset->native_symbol.text.empty()) {
    facts->symbol = std::string(network.preset->native_symbol.text);
  }
  facts->decimals = 18;
  facts->native_currency = true;
  return facts;
}

bool is_zero(const chain::Address& a) { return a == chain::Address{}; }

}  // namespace

RunFacts::RunFacts(std::shared_ptr<endpoints::EndpointPool> pool, NetworkAddresses network, bool prices, TokenReading reading)
    : pool_(std::move(pool)),
      network_(std::move(network)),
      prices_wanted_(prices),
      reading_(reading),
      blocks_(std::make_unique<bulk::BlockReader>(pool_)),
      native_currency_(native_currency_facts(network_)) {
  if (network_.preset != nullptr && network_.preset->uniswap_v4_pool_manager.known()) {
    if (auto manager = parse_address(network_.preset->uniswap_v4_pool_manager.address); manager.ok()) pool_manager_ = *manager;
  }
}

asio::awaitable<Result<std::unique_ptr<RangeFacts>>> RunFacts::resolve(const std::vector<swaps::SwapRow>& rows) {
  auto out = std::make_unique<RangeFacts>();
  if (rows.empty()) co_return out;
  // Pool tokens and origins from the cache; the pools not read yet are read
  // with the blocks, with the kinds of Swap event each emitted here.
  auto& pools = out->pools;
  auto& origins = out->origins;
  std::vector<chain::Address> unread_pools;
  std::vector<PoolKinds> unread_kinds;
  auto mark = [](PoolKinds& kinds, swaps::Protocol protocol) {
    switch (protocol) {
      case swaps::Protocol::UniswapV2: kinds.v2 = true; break;
      case swaps::Protocol::UniswapV3: kinds.v3 = true; break;
      case swaps::Protocol::UniswapV4: break;  // looked up by pool id below
    }
  };
  auto& v4_keys = out->v4_keys;
  std::map<chain::Address, std::vector<chain::Hash32>> unread_v4;  // by PoolManager
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : rows) {
      if (r.protocol == swaps::Protocol::UniswapV4) {
        // A V4 pool has no contract of its own: its key comes from its Initialize log.
        const auto at = std::make_pair(r.pool, r.pool_id);
        if (v4_keys.count(at) != 0 || v4_keyless_.count(at) != 0) continue;
        if (auto it = v4_keys_.find(at); it != v4_keys_.end()) {
          v4_keys.emplace(at, it->second);
        } else if (auto& ids = unread_v4[r.pool]; std::find(ids.begin(), ids.end(), r.pool_id) == ids.end()) {
          ids.push_back(r.pool_id);
        }
        continue;
      }
      if (pools.count(r.pool) != 0 || tokenless_pools_.count(r.pool) != 0) continue;
      if (auto at = std::find(unread_pools.begin(), unread_pools.end(), r.pool); at != unread_pools.end()) {
        mark(unread_kinds[static_cast<std::size_t>(at - unread_pools.begin())], r.protocol);
        continue;
      }
      if (auto it = pool_tokens_.find(r.pool); it != pool_tokens_.end()) {
        pools.emplace(r.pool, it->second);
        // A pool checked for one kind of event and now emitting the other stays
        // unconfirmed for it: no factory's pool does that.
        if (auto origin = pool_origins_.find(r.pool); origin != pool_origins_.end()) origins.emplace(r.pool, origin->second);
      } else {
        unread_pools.push_back(r.pool);
        mark(unread_kinds.emplace_back(), r.protocol);
      }
    }
  }
  // Pools and tokens are read at the range's last swap block: every pool there
  // has swapped by then, so it exists.
  const std::uint64_t last_block = rows.back().block;
  // Each pool's tokens and claimed factory (and a V3 pool's fee, which its
  // factory's getPool needs) in one bundle: the factory's answer back needs the
  // tokens, so it goes with the token metadata in the second batch.
  std::vector<CallPlan> pool_plans;
  std::vector<std::size_t> pool_at;
  if (!unread_pools.empty()) {
    CallPlan plan{{}, last_block};
    for (std::size_t i = 0; i < unread_pools.size(); ++i) {
      const auto& p = unread_pools[i];
      pool_at.push_back(plan.calls.size());
      plan.calls.push_back(token0_call(p));
      plan.calls.push_back(token1_call(p));
      plan.calls.push_back(factory_call(p));
      if (unread_kinds[i].v3) plan.calls.push_back(fee_call(p));
    }
    pool_plans.push_back(std::move(plan));
  }
  // Pool tokens and blocks at once: neither waits for the other.
  std::vector<Result<json::value>> no_answers;
  using namespace asio::experimental::awaitable_operators;
  auto both = run_plans(*pool_, std::move(pool_plans), {}, no_answers) && blocks_->read(rows);
  auto [pool_answers, read_blocks] = co_await std::move(both);
  auto failed = [](std::string why) { return Result<std::unique_ptr<RangeFacts>>(ErrorReport(std::move(why))); };
  if (!pool_answers.ok()) co_return failed("pool tokens did not read: " + pool_answers.error().message());

  // Every block with swaps must read: its rows would otherwise go out without
  // their time and parties.
  if (!read_blocks.ok()) co_return failed(read_blocks.error().message());
  auto& block_infos = out->blocks;
  block_infos = std::move(read_blocks).value();
  for (const auto& r : rows) {
    if (block_infos.at(r.block).find(r.tx_hash) == nullptr) {
      co_return failed("block " + std::to_string(r.block) + " as answered lacks transaction " + chain::to_hex(r.tx_hash));
    }
  }
  std::vector<std::pair<chain::Address, std::pair<chain::Address, chain::Address>>> learned;
  std::vector<chain::Address> tokenless;
  // The factory checks of the pools read now: what each claimed, and where its
  // factory's getPair / getPool answers will be among the second batch's calls.
  struct OriginCheck {
    std::size_t pool = 0;
    std::optional<chain::Address> claimed;
    std::optional<std::size_t> pair_at, pool_at;
  };
  std::vector<OriginCheck> checks;
  std::vector<mc::Call> check_calls;
  if (!pool_answers->empty()) {
    const auto& a = pool_answers->front();
    for (std::size_t i = 0; i < unread_pools.size(); ++i) {
      const auto at = pool_at[i];
      const auto t0 = read_address(a[at]);
      const auto t1 = read_address(a[at + 1]);
      if (!t0 || !t1) {
        tokenless.push_back(unread_pools[i]);
        continue;
      }
      pools.emplace(unread_pools[i], std::make_pair(*t0, *t1));
      learned.emplace_back(unread_pools[i], std::make_pair(*t0, *t1));
      OriginCheck check{i, read_strict_address(a[at + 2]), std::nullopt, std::nullopt};
      if (check.claimed) {
        const auto& kinds = unread_kinds[i];
        if (kinds.v2) {
          check.pair_at = check_calls.size();
          check_calls.push_back(get_pair_call(*check.claimed, *t0, *t1));
        }
        if (const auto fee = kinds.v3 ? read_fee(a[at + 3]) : std::nullopt) {
          check.pool_at = check_calls.size();
          check_calls.push_back(get_pool_call(*check.claimed, *t0, *t1, *fee));
        }
      }
      checks.push_back(check);
    }
  }

  // V4 pool keys not known yet, each looked up once by its id: a range that
  // waited for another's lookup takes what that one learned.
  std::optional<runtime::AsyncMutex::Permit> lookup;
  if (std::any_of(unread_v4.begin(), unread_v4.end(), [](const auto& m) { return !m.second.empty(); })) {
    auto acquiring = v4_lookup_->acquire();
    lookup.emplace(co_await std::move(acquiring));
  }
  for (auto& [manager, ids] : unread_v4) {
    std::vector<chain::Hash32> still;
    {
      std::lock_guard lock(mutex_);
      for (const auto& id : ids) {
        const auto at = std::make_pair(manager, id);
        if (auto it = v4_keys_.find(at); it != v4_keys_.end()) v4_keys.emplace(it->first, it->second);
        else if (v4_keyless_.count(at) == 0) still.push_back(id);
      }
    }
    if (still.empty()) continue;
    auto finding = find_pool_keys(*pool_, manager, still, last_block);
    auto found = co_await std::move(finding);
    if (!found.ok()) co_return failed("V4 pool keys did not read: " + found.error().message());
    // Every pool of the chain's PoolManager was initialised before it swapped:
    // a key not found there is an answer that left it out.
    const bool canonical = pool_manager_ && *pool_manager_ == manager;
    for (const auto& id : still) {
      if (found->count(id) != 0) continue;
      if (canonical) {
        co_return failed("V4 pool keys did not read: no Initialize log of pool " + chain::to_hex(id) + " at the PoolManager " +
                         chain::to_checksum(manager) + " up to block " + std::to_string(last_block));
      }
      // Anyone can emit V4's events: another emitter's id without a key gives
      // rows without currencies, as a V2/V3 contract that names no tokens does.
      log::stream().warn("[Bulk] V4 Swap logs of {} name pool {}, which has no Initialize log there up to block {}: "
                         "its rows have no currencies",
                         chain::to_checksum(manager), chain::to_hex(id), last_block);
    }
    std::lock_guard lock(mutex_);
    for (const auto& id : still) {
      const auto at = std::make_pair(manager, id);
      if (auto it = found->find(id); it != found->end()) {
        v4_keys.emplace(at, it->second);
        v4_keys_.emplace(at, it->second);
      } else {
        v4_keyless_.insert(at);
      }
    }
  }
  lookup.reset();

  // Token metadata from the cache; the rest, and the feed at every block where a
  // pool holds the wrapped native token (or, in V4, the native currency), in the
  // second batch.
  auto& tokens = out->tokens;
  std::vector<chain::Address> unread_tokens;
  std::optional<std::uint8_t> feed_decimals;
  {
    std::lock_guard lock(mutex_);
    auto want = [&](const chain::Address& t) {
      if (tokens.count(t) != 0 || std::find(unread_tokens.begin(), unread_tokens.end(), t) != unread_tokens.end()) return;
      if (auto it = tokens_.find(t); it != tokens_.end()) tokens.emplace(t, it->second);
      else unread_tokens.push_back(t);
    };
    for (const auto& [p, pair] : pools) {
      want(pair.first);
      want(pair.second);
    }
    for (const auto& [at, key] : v4_keys) {
      for (const auto& c : {key.currency0, key.currency1}) {
        if (is_zero(c)) tokens.emplace(c, native_currency_);
        else want(c);
      }
    }
    feed_decimals = feed_decimals_;
  }
  auto native_side = [&](const chain::Address& t) { return network_.is_native(t); };
  auto v4_native_side = [&](const chain::Address& t) { return is_zero(t) || network_.is_native(t); };
  std::vector<std::uint64_t> price_blocks;
  const auto& feed = network_.native_usd_feed;
  if (prices_wanted_ && feed) {
    for (const auto& r : rows) {
      bool native = false;
      if (r.protocol == swaps::Protocol::UniswapV4) {
        const auto it = v4_keys.find(std::make_pair(r.pool, r.pool_id));
        native = it != v4_keys.end() && (v4_native_side(it->second.currency0) || v4_native_side(it->second.currency1));
      } else {
        const auto it = pools.find(r.pool);
        native = it != pools.end() && (native_side(it->second.first) || native_side(it->second.second));
      }
      if (!native) continue;
      if (price_blocks.empty() || price_blocks.back() != r.block) price_blocks.push_back(r.block);
    }
  }
  std::vector<CallPlan> plans;
  const std::size_t first_check = 2 * unread_tokens.size();
  const bool metadata_plan = !unread_tokens.empty() || !check_calls.empty();
  if (metadata_plan) {
    CallPlan plan{{}, last_block};
    for (const auto& t : unread_tokens) {
      plan.calls.push_back(symbol_call(t));
      plan.calls.push_back(decimals_call(t));
    }
    plan.calls.insert(plan.calls.end(), std::make_move_iterator(check_calls.begin()),
                      std::make_move_iterator(check_calls.end()));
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
    auto reading = run_plans(*pool_, std::move(plans), std::move(no_calls), none);
    auto read = co_await std::move(reading);
    if (!read.ok()) co_return failed("token metadata or prices did not read: " + read.error().message());
    answers = std::move(read).value();
  }
  std::size_t next_plan = 0;
  std::vector<std::shared_ptr<const TokenFacts>> fresh;
  if (metadata_plan) {
    const auto& a = answers[next_plan++];
    for (std::size_t i = 0; i < unread_tokens.size(); ++i) {
      auto facts = std::make_shared<TokenFacts>();
      facts->address = unread_tokens[i];
      facts->checksum = chain::to_checksum(unread_tokens[i]);
      if (a[2 * i]) facts->symbol = read_symbol(*a[2 * i], reading_);
      if (a[2 * i + 1]) facts->decimals = read_decimals(*a[2 * i + 1], reading_);
      tokens.emplace(unread_tokens[i], facts);
      fresh.push_back(std::move(facts));
    }
    static const std::optional<chain::Bytes> kNotAsked;
    for (const auto& check : checks) {
      const auto& pair_answer = check.pair_at ? a[first_check + *check.pair_at] : kNotAsked;
      const auto& pool_answer = check.pool_at ? a[first_check + *check.pool_at] : kNotAsked;
      const auto& pool = unread_pools[check.pool];
      origins.emplace(pool, judge_origin(pool, unread_kinds[check.pool], check.claimed, pair_answer, pool_answer));
    }
  }
  std::map<std::uint64_t, RoundData> rounds;
  for (auto b : price_blocks) {
    const auto& a = answers[next_plan++];
    if (auto round = read_round(a[0])) rounds.emplace(b, *round);
    if (!feed_decimals && a.size() > 1 && a[1]) feed_decimals = read_decimals(*a[1], TokenReading::bulk());
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& [p, pair] : learned) {
      pool_tokens_.emplace(p, pair);
      pool_origins_.emplace(p, origins.count(p) != 0 ? origins.at(p) : PoolOrigin{});
    }
    tokenless_pools_.insert(tokenless.begin(), tokenless.end());
    for (const auto& f : fresh) tokens_.emplace(f->address, f);
    if (feed_decimals && !feed_decimals_) feed_decimals_ = feed_decimals;
  }

  // The feed's price per block: a positive answer no older than the staleness
  // window at the block's time.
  auto& prices = out->prices;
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

  auto& facts = out->rows;
  facts.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    auto& f = facts[i];
    if (auto it = block_infos.find(r.block); it != block_infos.end()) f.block = &it->second;
    if (r.protocol == swaps::Protocol::UniswapV4) {
      if (auto it = v4_keys.find(std::make_pair(r.pool, r.pool_id)); it != v4_keys.end()) {
        f.v4_key = &it->second;
        f.token0 = tokens.at(it->second.currency0).get();
        f.token1 = tokens.at(it->second.currency1).get();
        // The PoolManager made the pool: its own Initialize log names it, by a
        // key that hashes to the id.
        f.pool_factory = &it->first.first;
      }
    } else {
      if (auto it = pools.find(r.pool); it != pools.end()) {
        f.token0 = tokens.at(it->second.first).get();
        f.token1 = tokens.at(it->second.second).get();
      }
      if (auto it = origins.find(r.pool); it != origins.end()) f.pool_factory = it->second.factory_for(r.protocol);
    }
    if (auto it = prices.find(r.block); it != prices.end()) f.native_usd = it->second;
  }
  co_return out;
}

}  // namespace quorvane::facts
