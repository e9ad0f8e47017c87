#include "platform/dispatch/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until `count` of them have arrived.
class Gate {
 public:
  explicit Gate(int count) : remaining_(count) {}
  bool arriveAndWait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (--remaining_ == 0) open_.notify_all();
    return open_.wait_for(lock, limit, [&] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int remaining_;
};

TEST(ThreadPool, BlockedTasksDoNotStarveTheOnesBehindThem) {
  // Sixteen tasks that each block until all sixteen run at once: impossible unless the pool grows
  // past its minimum of one thread.
  ThreadPool pool({.minThreads = 1, .maxThreads = 64, .idleTimeout = 10s});
  constexpr int tasks = 16;
  Gate gate(tasks);
  std::atomic<int> passed = 0;
  std::promise<void> done;
  for (int i = 0; i < tasks; ++i) {
    pool.post([&] {
      if (gate.arriveAndWait(10s) && ++passed == tasks) done.set_value();
    });
  }
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(passed.load(), tasks);
  EXPECT_GE(pool.threadCount(), static_cast<std::size_t>(tasks));
}

TEST(ThreadPool, DelayedTaskRunsNoEarlierThanItsDelay) {
  ThreadPool pool({.minThreads = 1});
  const auto posted = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::time_point> ran;
  pool.postAfter(3ms, [&] { ran.set_value(std::chrono::steady_clock::now()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_GE(future.get() - posted, 3ms);
}

TEST(ThreadPool, IdleThreadsAboveTheMinimumLeave) {
  ThreadPool pool({.minThreads = 1, .maxThreads = 8, .idleTimeout = 1ms});
  constexpr int tasks = 4;
  Gate gate(tasks);
  std::atomic<int> finished = 0;
  for (int i = 0; i < tasks; ++i) {
    pool.post([&] {
      gate.arriveAndWait(10s);
      ++finished;
    });
  }
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while ((finished < tasks || pool.threadCount() > 1) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(finished.load(), tasks);
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(ThreadPool, DestructorRunsReadyTasksAndDropsDelayedOnes) {
  std::atomic<int> ran = 0;
  std::atomic<bool> delayedRan = false;
  {
    ThreadPool pool({.minThreads = 2});
    for (int i = 0; i < 50; ++i) pool.post([&] { ++ran; });
    pool.postAfter(1h, [&] { delayedRan = true; });
  }
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(delayedRan.load());
}

}  // namespace
}  // namespace platform::dispatch
