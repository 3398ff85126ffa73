// The generational table behind handles, watchdog tokens and timer ids: a
// retired value does not come back before 2^20 other values were issued,
// whatever the pattern of use.
#include "platform/gentable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Drives a table through `cycles` issues with a given pattern and checks,
// for every value issued again, how many other values were issued since it
// was retired (for the values retired in the first kFollowed issues).
// Returns the smallest such distance seen (UINT64_MAX if none).
constexpr std::uint64_t kFollowed = 200000;

template <class Table>
std::uint64_t minReuseDistance(Table& t, std::uint64_t cycles, int hold, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::unordered_map<std::uint32_t, std::uint64_t> retiredAt;  // value -> issue count
  std::vector<std::uint32_t> live;
  retiredAt.reserve(1 << 16);
  std::uint64_t issued = 0;
  std::uint64_t minDist = UINT64_MAX;
  while (issued < cycles) {
    // Hold between 0 and `hold` values at a time, in a random order.
    bool doIssue = live.empty() || (static_cast<int>(live.size()) < hold && rng() % 2 == 0);
    if (doIssue) {
      std::uint32_t v = t.issue(static_cast<int>(issued));
      if (v == 0) {
        ADD_FAILURE() << "full with " << live.size() << " live";
        return 0;
      }
      auto it = retiredAt.find(v);
      if (it != retiredAt.end()) {
        std::uint64_t dist = issued - it->second;
        if (dist < minDist) minDist = dist;
        retiredAt.erase(it);
      }
      ++issued;
      live.push_back(v);
    } else {
      std::size_t pick = rng() % live.size();
      std::uint32_t v = live[pick];
      live[pick] = live.back();
      live.pop_back();
      // Checked without the test macros, which would dominate the run time.
      if (!t.retire(v) || t.find(v) != nullptr || t.retire(v)) {
        ADD_FAILURE() << "value " << v << " still named something after its retirement";
        return 0;
      }
      // Values retired early are followed to their return; that keeps the
      // book small (every later one would only repeat the same cycle).
      if (issued < kFollowed) retiredAt[v] = issued;
    }
  }
  return minDist;
}

TEST(GenTable, ARetiredValueComesBackOnlyAfterTheDelayWhateverThePattern) {
  // A small table shows the rule at its edge: the bound is delay * 2^gen
  // bits other issues, and values do come back.
  using Small = plat::GenTable<int, 5, 3, 4>;
  const std::uint64_t bound = Small::kReuseDelay << 3;
  for (int hold : {1, 2, 7, 20, int{Small::kCapacity - Small::kReuseDelay}}) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("hold " + std::to_string(hold) + " seed " + std::to_string(seed));
      Small t;
      std::uint64_t d = minReuseDistance(t, 20000, hold, seed);
      EXPECT_NE(d, UINT64_MAX) << "values are reused in the end";
      EXPECT_GE(d, bound);
    }
  }
}

TEST(GenTable, TheLayoutsInUseKeepAMillionIssuesApart) {
  // The layouts of the system (handles 16/15, tokens and timer ids 16/16),
  // driven past the point where values come back (the registry's own suite
  // drives handles one at a time).
  using Handles = plat::GenTable<int, 16, 15, 32>;
  using Tokens = plat::GenTable<int, 16, 16, 16>;
  {
    auto t = std::make_unique<Handles>();
    EXPECT_GE(minReuseDistance(*t, 1100000, 300, 8), plat::kMinIssuesBeforeReuse);
  }
  {
    auto t = std::make_unique<Tokens>();
    EXPECT_GE(minReuseDistance(*t, 1200000, 1, 9), plat::kMinIssuesBeforeReuse);
  }
}

TEST(GenTable, FullTableRefusesAndForgedValuesNameNothing) {
  using Small = plat::GenTable<int, 4, 3, 2>;
  Small t;
  std::vector<std::uint32_t> vs;
  for (std::uint32_t i = 0; i < Small::kCapacity; ++i) {
    std::uint32_t v = t.issue(static_cast<int>(i));
    ASSERT_NE(v, 0u);
    vs.push_back(v);
  }
  EXPECT_EQ(t.issue(99), 0u) << "full";
  // Freed slots wait until more than the delay are free.
  EXPECT_TRUE(t.retire(vs[0]));
  EXPECT_TRUE(t.retire(vs[1]));
  EXPECT_EQ(t.issue(99), 0u) << "two free slots are not more than the delay";
  EXPECT_TRUE(t.retire(vs[2]));
  std::uint32_t again = t.issue(5);
  ASSERT_NE(again, 0u);
  EXPECT_EQ(again & Small::kIndexMask, vs[0] & Small::kIndexMask) << "oldest free slot first";
  EXPECT_NE(again, vs[0]);
  ASSERT_NE(t.find(again), nullptr);
  EXPECT_EQ(*t.find(again), 5);
  for (std::uint32_t forged : {0u, again ^ 0x10u, again | 0x80000000u, vs[1], 0xFFFFFFFFu}) {
    EXPECT_EQ(t.find(forged), nullptr) << forged;
  }
  EXPECT_EQ(t.liveCount(), Small::kCapacity - 2);
}

}  // namespace
