#include "platform/dispatch/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, PostNeverRunsInlineAndKeepsPostingOrder) {
  RunLoop loop;
  std::vector<int> order;
  loop.post([&] {
    order.push_back(1);
    // Posted from inside a task: runs after the tasks already queued, not inside this one.
    loop.post([&] { order.push_back(3); });
    order.push_back(2);
  });
  loop.post([&] { order.push_back(10); });
  EXPECT_TRUE(order.empty());
  loop.runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 10, 3}));
}

TEST(RunLoop, DelayedTasksWaitForTheirDeadlineInDeadlineOrder) {
  RunLoop loop;
  std::string order;
  const auto start = std::chrono::steady_clock::now();
  // Posted in deadline order, so a slow machine cannot reorder them; ordering against posting
  // order is covered on virtual time, where the same task list serves.
  loop.postAfter(2ms, [&] { order += "a"; });
  loop.postAfter(4ms, [&] { order += "b"; });
  loop.postAfter(4ms, [&] {
    order += "c";
    loop.quit();
  });
  EXPECT_TRUE(loop.runFor(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4ms);
  EXPECT_EQ(order, "abc");
}

TEST(RunLoop, RunForGivesUpAfterItsLimit) {
  RunLoop loop;
  bool ran = false;
  loop.postAfter(1h, [&] { ran = true; });
  EXPECT_FALSE(loop.runFor(2ms));
  EXPECT_FALSE(ran);
}

TEST(RunLoop, AcceptsPostsAndQuitFromOtherThreads) {
  RunLoop loop;
  constexpr int threads = 4;
  constexpr int perThread = 200;
  int count = 0;  // touched only on the loop's thread
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        loop.post([&] {
          if (++count == threads * perThread) loop.quit();
        });
      }
    });
  }
  EXPECT_TRUE(loop.runFor(10s));
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(count, threads * perThread);
}

}  // namespace
}  // namespace platform::dispatch
