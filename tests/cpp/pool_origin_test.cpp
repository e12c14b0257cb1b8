// A pool's factory, checked both ways, and the factories a run keeps.
#include <gtest/gtest.h>

#include <string>

#include "chain/address.hpp"
#include "chain/hex.hpp"
#include "facts/factory_choice.hpp"
#include "facts/pool_origin.hpp"
#include "parse_address.hpp"

using namespace quorvane;
using namespace quorvane::facts;

namespace {

chain::Address addr(std::string_view text) { return *parse_address(text); }

// An ABI word holding `a` as an address return value.
chain::Bytes answer(const chain::Address& a) {
  chain::Bytes out(12, 0);
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

const chain::Address kPool = addr("0x1111111111111111111111111111111111111111");
const chain::Address kFactory = addr("0x2222222222222222222222222222222222222222");
const chain::Address kOther = addr("0x3333333333333333333333333333333333333333");
const chain::Address kToken0 = addr("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48");
const chain::Address kToken1 = addr("0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2");

}  // namespace

TEST(PoolOrigin, CallsCarryTheTokensAndFee) {
  const auto pair = get_pair_call(kFactory, kToken0, kToken1);
  EXPECT_EQ(pair.target, kFactory);
  EXPECT_EQ(chain::to_hex(pair.data),
            "0xe6a43905"
            "000000000000000000000000a0b86991c6218b36c1d19d4a2e9eb0ce3606eb48"
            "000000000000000000000000c02aaa39b223fe8d0a0e5c4f27ead9083c756cc2");
  const auto pool = get_pool_call(kFactory, kToken0, kToken1, 3000);
  EXPECT_EQ(pool.target, kFactory);
  EXPECT_EQ(chain::to_hex(pool.data),
            "0x1698ee82"
            "000000000000000000000000a0b86991c6218b36c1d19d4a2e9eb0ce3606eb48"
            "000000000000000000000000c02aaa39b223fe8d0a0e5c4f27ead9083c756cc2"
            "0000000000000000000000000000000000000000000000000000000000000bb8");
  EXPECT_EQ(chain::to_hex(factory_call(kPool).data), "0xc45a0155");
  EXPECT_EQ(chain::to_hex(fee_call(kPool).data), "0xddca3f43");
  EXPECT_EQ(factory_call(kPool).target, kPool);
}

TEST(PoolOrigin, AnswersReadOnlyWhenWellFormed) {
  EXPECT_EQ(read_strict_address(answer(kPool)), kPool);
  auto dirty = answer(kPool);
  dirty[0] = 1;  // the same last 20 bytes under a word no address is
  EXPECT_EQ(read_strict_address(dirty), std::nullopt);
  EXPECT_EQ(read_strict_address(answer(chain::Address{})), std::nullopt);
  EXPECT_EQ(read_strict_address(chain::Bytes(31, 0)), std::nullopt);
  EXPECT_EQ(read_strict_address(std::nullopt), std::nullopt);

  struct FeeCase {
    const char* word;
    std::optional<std::uint32_t> fee;
  };
  const FeeCase fees[] = {
      {"00000000000000000000000000000000000000000000000000000000000001f4", 500},
      {"0000000000000000000000000000000000000000000000000000000000002710", 10000},
      {"0000000000000000000000000000000000000000000000000000000000ffffff", 0xffffff},
      {"0000000000000000000000000000000000000000000000000000000001000000", std::nullopt},  // past uint24
      {"ff000000000000000000000000000000000000000000000000000000000001f4", std::nullopt},
      {"01f4", std::nullopt},  // short
  };
  for (const auto& c : fees) EXPECT_EQ(read_fee(*chain::from_hex(c.word)), c.fee) << c.word;
  EXPECT_EQ(read_fee(std::nullopt), std::nullopt);
}

TEST(PoolOrigin, ConfirmedOnlyWhenTheFactoryNamesThePoolBack) {
  using swaps::Protocol;
  const std::optional<chain::Bytes> none;
  struct Case {
    const char* what;
    PoolKinds kinds;
    std::optional<chain::Address> claimed;
    std::optional<chain::Bytes> pair_answer, pool_answer;
    bool v2, v3;  // confirmed for the pool's V2 / V3 rows
  };
  const Case cases[] = {
      {"V2 pair named back", {true, false}, kFactory, answer(kPool), none, true, false},
      {"V2: the factory knows another pair for the tokens", {true, false}, kFactory, answer(kOther), none, false, false},
      {"V2: the factory has no pair for the tokens", {true, false}, kFactory, answer(chain::Address{}), none, false, false},
      {"V2: getPair reverts (no factory there)", {true, false}, kFactory, none, none, false, false},
      {"V2: no factory() answer", {true, false}, std::nullopt, answer(kPool), none, false, false},
      {"a contract that is its own factory", {true, true}, kPool, answer(kPool), answer(kPool), false, false},
      {"V3 pool named back", {false, true}, kFactory, none, answer(kPool), false, true},
      {"V3: another pool for the tokens and fee", {false, true}, kFactory, none, answer(kOther), false, false},
      {"an answer for a kind not checked counts for nothing", {false, true}, kFactory, answer(kPool), none, false, false},
      {"both kinds emitted, only the V2 check holds", {true, true}, kFactory, answer(kPool), answer(kOther), true, false},
  };
  for (const auto& c : cases) {
    const auto origin = judge_origin(kPool, c.kinds, c.claimed, c.pair_answer, c.pool_answer);
    const auto* v2 = origin.factory_for(Protocol::UniswapV2);
    const auto* v3 = origin.factory_for(Protocol::UniswapV3);
    EXPECT_EQ(v2 != nullptr, c.v2) << c.what;
    EXPECT_EQ(v3 != nullptr, c.v3) << c.what;
    if (v2 != nullptr) EXPECT_EQ(*v2, kFactory) << c.what;
    if (v3 != nullptr) EXPECT_EQ(*v3, kFactory) << c.what;
  }
}

TEST(FactoryChoice, NamesAddressesOrThePresetsCanonicalFactories) {
  const auto v2 = addr("0x5C69bEe701ef814a2B6a3EDD4B1652CB9cc5aA6f");
  const auto v3 = addr("0x1F98431c8aD98523631AE4a59f267346ea31F984");
  const auto v4 = addr("0x000000000004444c5dc75cB358380D2e3dE08A90");  // the PoolManager
  const std::string fork = "0x2222222222222222222222222222222222222222";
  struct Case {
    std::vector<std::string> entries;
    std::uint64_t chain_id;
    std::vector<chain::Address> want;
    const char* error;  // a part of the message, when it fails
  };
  const Case cases[] = {
      {{"uniswap"}, 1, {v2, v3, v4}, nullptr},
      {{"uniswap", "0x5c69bee701ef814a2b6a3edd4b1652cb9cc5aa6f", fork}, 1, {v2, v3, v4, kFactory}, nullptr},
      {{fork, fork}, 31337, {kFactory}, nullptr},
      {{"uniswap"}, 31337, {}, "Chain 31337 (Local test chain) has no canonical Uniswap factories"},
      {{"uniswap"}, 777, {}, "Chain 777 (no preset) has no canonical Uniswap factories"},
      {{"0x22"}, 1, {}, "Invalid factory address"},
      {{"Uniswap"}, 1, {}, "Invalid factory address"},
      {{}, 1, {}, "at least one factory"},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_factories(c.entries, c.chain_id);
    const std::string shown = c.entries.empty() ? "(none)" : c.entries.front();
    if (c.error != nullptr) {
      ASSERT_FALSE(chosen.ok()) << shown;
      EXPECT_NE(chosen.error().message().find(c.error), std::string::npos) << chosen.error().message();
    } else {
      ASSERT_TRUE(chosen.ok()) << shown << ": " << chosen.error().message();
      EXPECT_EQ(*chosen, c.want) << shown;
    }
  }
  // Each preset that names factories gives them; the local chain names none.
  EXPECT_EQ(canonical_factories(42161).size(), 3u);
  EXPECT_TRUE(canonical_factories(31337).empty());
}
