// Noticing that the chain changed below what a run delivered, and where.
#include <gtest/gtest.h>

#include "runs/delivered_chain.hpp"

using namespace quorvane;
using namespace quorvane::runs;

namespace {

// Block `number` of fork `fork`: its hash names both, its parent is block
// number - 1 of fork `parent_fork`.
BlockHeader block(std::uint64_t number, std::uint8_t fork, std::uint8_t parent_fork) {
  BlockHeader h;
  h.number = number;
  h.hash.fill(fork);
  h.hash[0] = static_cast<std::uint8_t>(number);
  h.parent_hash.fill(parent_fork);
  h.parent_hash[0] = static_cast<std::uint8_t>(number - 1);
  return h;
}

// Blocks first..last of fork 1, the chain delivered.
DeliveredChain delivered(std::uint64_t first, std::uint64_t last, std::uint64_t depth) {
  DeliveredChain chain(depth);
  for (auto n = first; n <= last; ++n) EXPECT_TRUE(chain.extend(block(n, 1, 1)));
  return chain;
}

std::vector<BlockHeader> canonical(std::uint64_t first, std::uint64_t last, std::uint64_t fork_at) {
  std::vector<BlockHeader> out;
  for (auto n = first; n <= last; ++n) {
    const std::uint8_t fork = n >= fork_at ? 2 : 1;
    const std::uint8_t parent = n - 1 >= fork_at ? 2 : 1;
    out.push_back(block(n, fork, parent));
  }
  return out;
}

TEST(DeliveredChain, KeepsOnlyChildrenOfItsTipBackToTheDepth) {
  DeliveredChain chain(3);
  EXPECT_TRUE(chain.extend(block(10, 1, 1)));
  EXPECT_FALSE(chain.extend(block(12, 1, 1))) << "a gap";
  EXPECT_FALSE(chain.extend(block(11, 1, 2))) << "another parent";
  for (std::uint64_t n = 11; n <= 14; ++n) EXPECT_TRUE(chain.extend(block(n, 1, 1)));
  EXPECT_EQ(chain.lowest(), 12u);
  EXPECT_EQ(chain.tip()->number, 14u);
}

TEST(DeliveredChain, FindsWhereTheChainsPart) {
  struct Case {
    const char* name;
    std::vector<BlockHeader> now;
    DeliveredChain::Verdict verdict;
    std::uint64_t first_changed;
    std::size_t replaced;
  };
  using V = DeliveredChain::Verdict;
  auto shorter = canonical(10, 17, 18);  // the chain now ends below the tip
  const Case cases[] = {
      {"unchanged", canonical(10, 20, 99), V::Unchanged, 0, 0},
      {"the tip replaced", canonical(10, 20, 20), V::Changed, 20, 1},
      {"three blocks replaced", canonical(10, 20, 18), V::Changed, 18, 3},
      {"the chain got shorter", shorter, V::Changed, 18, 3},
      {"every kept block replaced, from a sibling of the lowest", canonical(10, 20, 10), V::Changed, 10, 11},
      {"replaced below what is kept", canonical(10, 20, 5), V::TooDeep, 10, 11},
      {"nothing known any more", {}, V::TooDeep, 10, 11},
  };
  for (const auto& c : cases) {
    const auto chain = delivered(10, 20, 16);
    const auto check = chain.compare(c.now);
    EXPECT_EQ(check.verdict, c.verdict) << c.name;
    if (c.verdict == V::Unchanged) continue;
    EXPECT_EQ(check.first_changed, c.first_changed) << c.name;
    ASSERT_EQ(check.replaced.size(), c.replaced) << c.name;
    EXPECT_EQ(check.replaced.front().number, c.first_changed) << c.name;
    EXPECT_EQ(check.replaced.back().number, 20u) << c.name;
  }
}

TEST(DeliveredChain, RewindsToWhereDeliveryStartsAgain) {
  auto chain = delivered(10, 20, 16);
  chain.rewind(18);
  EXPECT_EQ(chain.tip()->number, 17u);
  // The replacing blocks extend the kept chain again.
  EXPECT_TRUE(chain.extend(block(18, 2, 1)));
  EXPECT_EQ(chain.compare(canonical(10, 18, 18)).verdict, DeliveredChain::Verdict::Unchanged);
}

}  // namespace
