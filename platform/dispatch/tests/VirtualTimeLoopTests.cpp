/*
 * Exercises a task loop whose clock moves when the test drives it. The tests build their own loop,
 * post closures that write to locals by reference, then drive it with runUntilIdle, advanceBy or
 * runAll and check which closures ran, in what order and at what now().
 */
#include "platform/dispatch/VirtualTimeLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(VirtualTimeLoop, NothingRunsUntilTheTestDrivesTheLoop) {
  VirtualTimeLoop loop;
  bool ran = false;
  loop.post([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(loop.pendingCount(), 1u);
  EXPECT_EQ(loop.runUntilIdle(), 1u);
  EXPECT_TRUE(ran);
}

TEST(VirtualTimeLoop, AdvanceRunsEachTaskAtItsDeadline) {
  VirtualTimeLoop loop;
  std::vector<std::pair<int, Duration>> seen;
  auto record = [&](int id) { return [&, id] { seen.emplace_back(id, loop.now()); }; };
  loop.postAfter(1s, record(2));
  loop.postAfter(500ms, [&] {
    seen.emplace_back(1, loop.now());
    loop.postAfter(700ms, record(3));  // due at 1.2 s
  });
  loop.postAfter(1s, record(4));  // same deadline as 2: posting order decides

  // Runs task 1, due at 500 ms, and stops one millisecond short of tasks 2 and 4.
  loop.advanceBy(999ms);
  EXPECT_EQ(seen.size(), 1u);
  loop.advanceBy(1ms);
  loop.advanceBy(1s);
  EXPECT_EQ(loop.now(), 2s);
  const std::vector<std::pair<int, Duration>> expected{{1, 500ms}, {2, 1s}, {4, 1s}, {3, 1200ms}};
  EXPECT_EQ(seen, expected);
}

TEST(VirtualTimeLoop, RunAllJumpsFromDeadlineToDeadline) {
  VirtualTimeLoop loop;
  int runs = 0;
  std::function<void()> again = [&] {
    // The first run is at 0 h and four reposts follow, so five runs end at 4 h.
    if (++runs < 5) loop.postAfter(1h, again);
  };
  loop.post(again);
  EXPECT_EQ(loop.runAll(), 5u);
  EXPECT_EQ(loop.now(), 4h);
  EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(VirtualTimeLoop, NegativeDelayCountsAsNone) {
  VirtualTimeLoop loop;
  bool ran = false;
  loop.postAfter(-5s, [&] { ran = true; });
  loop.runUntilIdle();
  EXPECT_TRUE(ran);
  EXPECT_EQ(loop.now(), 0s);
}

TEST(VirtualTimeLoop, TakesWorkPostedFromAnotherThread) {
  VirtualTimeLoop loop;
  int value = 0;
  std::thread worker([&] { loop.post([&] { value = 42; }); });
  // Without this wait, runUntilIdle could find an empty queue before the worker has posted.
  EXPECT_TRUE(loop.waitForTask(10s));
  loop.runUntilIdle();
  worker.join();
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(loop.waitForTask(1ms));
}

}  // namespace
}  // namespace platform::dispatch
