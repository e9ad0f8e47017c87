// The connection list under concurrent ends, as the per-connection threads and the accepting
// loop use it (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "helper/daemon/PrivilegedHelper.h"

namespace helper::daemon {
namespace {

TEST(PrivilegedHelperThreads, ShouldExitTurnsTrueOnlyWhenTheLastOfManyConcurrentEndsLands) {
  PrivilegedHelper helper(HelperEnvironment{});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  for (int id = 0; id < kThreads * kPerThread; ++id) helper.connectionAccepted(static_cast<std::uint64_t>(id));
  std::atomic<int> ended{0};
  std::atomic<bool> early{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        helper.connectionInvalidated(static_cast<std::uint64_t>(t * kPerThread + i));
        helper.connectionInvalidated(static_cast<std::uint64_t>(t * kPerThread + i));  // a repeat changes nothing
        ended.fetch_add(1);
      }
    });
  }
  // The watcher may see an end before its count, never the flag before the last end.
  while (ended.load() < kThreads * kPerThread) {
    if (helper.shouldExit() && ended.load() < kThreads * kPerThread - kThreads) early = true;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(early.load());
  EXPECT_TRUE(helper.shouldExit());
}

}  // namespace
}  // namespace helper::daemon
