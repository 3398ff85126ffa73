// The handle registry: what a handle can and cannot name, and leases.
#include "jni/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts finalizer calls across tests; each test zeroes it before it counts. The finalizer also
// deletes the int record it is handed.
std::atomic<int> g_finalized{0};
void countFinal(void* p) {
  ++g_finalized;
  delete static_cast<int*>(p);
}

TEST(Registry, OnlyLiveHandlesOfTheRightKindNameTheirRecord) {
  zelk::HandleRegistry reg;
  int* rec = new int(42);
  jint h = reg.add(rec, 1, countFinal);
  ASSERT_GT(h, 0);

  EXPECT_EQ(reg.acquire(0, 1), nullptr);
  EXPECT_EQ(reg.acquire(h, 2), nullptr) << "other kind";
  // Values near or derived from h, plus fixed edge values. Any that happens to equal h (for
  // example 1 when h is 1) is skipped rather than expected to fail.
  for (jint forged :
       std::initializer_list<jint>{h + 1, h ^ (1 << 20), -h, h | 0x40000000, 1, 0x7FFFFFFF, -1}) {
    if (forged == h) continue;
    EXPECT_EQ(reg.acquire(forged, 1), nullptr) << forged;
  }
  void* p = reg.acquire(h, 1);
  EXPECT_EQ(p, rec);
  // Ends the borrow taken at 113, so the lease below is the only holder when it retires.
  reg.release(h);
  g_finalized = 0;
  {
    zelk::Lease l(reg, h, 1);
    ASSERT_TRUE(l);
    // retire returns the number of other holders. With none it is 0, and the finalizer runs at
    // once.
    EXPECT_EQ(l.retire(), 0);
  }
  EXPECT_EQ(g_finalized, 1);
  EXPECT_EQ(reg.acquire(h, 1), nullptr) << "stale after retire";

  // The slot is reused under a new generation: the old handle stays dead.
  int* again = new int(7);
  jint h2 = reg.add(again, 1, countFinal);
  EXPECT_NE(h2, h);
  EXPECT_EQ(reg.acquire(h, 1), nullptr);
  zelk::Lease l2(reg, h2, 1);
  EXPECT_TRUE(l2);
  l2.retire();
}

TEST(Registry, RetiringWhileAnotherCallHoldsALeaseDefersTheFinalizer) {
  zelk::HandleRegistry reg;
  g_finalized = 0;
  jint h = reg.add(new int(1), 3, countFinal);
  // A raw acquire with no release yet stands for a call still running on another thread.
  void* inside = reg.acquire(h, 3);  // another thread inside a call
  ASSERT_NE(inside, nullptr);
  {
    zelk::Lease closer(reg, h, 3);
    // The one outstanding acquire is reported, and finalizing waits for its release at 147.
    EXPECT_EQ(closer.retire(), 1);
  }
  EXPECT_EQ(g_finalized, 0) << "freed under a caller";
  EXPECT_EQ(reg.acquire(h, 3), nullptr) << "no new calls once retired";
  reg.release(h);
  EXPECT_EQ(g_finalized, 1);
}

TEST(Registry, ConcurrentUseFinalizesEachRecordExactlyOnce) {
  zelk::HandleRegistry reg;
  g_finalized = 0;
  constexpr int kRecords = 2000;
  std::vector<jint> handles;
  for (int i = 0; i < kRecords; ++i) handles.push_back(reg.add(new int(i), 1, countFinal));
  std::atomic<bool> go{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRecords; ++i) {
        // Each user starts at offset t*97, so the four users and the closer reach handles in
        // different orders. A lease fails once the closer has retired its record, and only a held
        // lease dereferences.
        zelk::Lease l(reg, handles[(i + t * 97) % kRecords], 1);
        if (l) {
          volatile int v = *l.as<int>();
          (void)v;
        }
      }
    });
  }
  std::thread closer([&] {
    while (!go) std::this_thread::yield();
    for (jint h : handles) {
      zelk::Lease l(reg, h, 1);
      if (l) l.retire();
    }
  });
  go = true;
  for (auto& u : users) u.join();
  closer.join();
  // Every record is finalized exactly once, whatever the interleaving of leases and retires.
  EXPECT_EQ(g_finalized, kRecords);
  EXPECT_EQ(reg.liveCount(), 0);
}

// A stale handle never becomes valid again before 2^20 other handles were
// issued: one record at a time (the pattern that once gave a handle back
// after 2047 cycles), and many at a time.
TEST(Registry, AStaleHandleStaysDeadForAMillionIssues) {
  auto reg = std::make_unique<zelk::HandleRegistry>();
  int dummy = 0;
  for (int hold : {1, 500}) {
    SCOPED_TRACE("records held at a time: " + std::to_string(hold));
    // Records point at a stack int with no finalizer, so retiring frees nothing.
    jint h0 = reg->add(&dummy, 1, nullptr);
    ASSERT_GT(h0, 0);
    {
      zelk::Lease l(*reg, h0, 1);
      ASSERT_EQ(l.retire(), 0);
    }
    std::vector<jint> held;
    std::uint64_t issued = 0;
    bool back = false;
    // The loop stops at 1100000 issues or as soon as h0 is issued again. Because issued is
    // incremented after the match, it counts that issue too.
    for (; issued < 1100000 && !back; ++issued) {
      jint h = reg->add(&dummy, 1, nullptr);
      ASSERT_GT(h, 0);
      back = h == h0;
      held.push_back(h);
      // With hold 1 every handle is retired at once; with hold 500 they are retired in batches of
      // 500.
      if (static_cast<int>(held.size()) >= hold) {
        for (jint x : held) {
          zelk::Lease l(*reg, x, 1);
          ASSERT_EQ(l.retire(), 0);
        }
        held.clear();
      }
      if (issued % 4096 == 0) {
        ASSERT_EQ(reg->acquire(h0, 1), nullptr);
      }
    }
    // 1 << 20 is 1048576, below the loop's limit of 1100000, so a run in which h0 never returns
    // passes.
    EXPECT_GE(issued, std::uint64_t{1} << 20) << "the old handle came back";
    // Leftovers of the last partial batch are retired so liveCount reaches 0.
    for (jint x : held) {
      zelk::Lease l(*reg, x, 1);
      l.retire();
    }
  }
  EXPECT_EQ(reg->liveCount(), 0);
}

}  // namespace
