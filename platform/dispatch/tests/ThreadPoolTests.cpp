#include "platform/dispatch/ThreadPool.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <fstream>
#include <string>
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
  // A worker runs the task it was started for before its starter counts it, so the count may
  // trail the tasks for a moment.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (pool.threadCount() < tasks && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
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

TEST(ThreadPool, DestructorRunsReadyTasksOnAStarvedPoolAndDropsDelayedOnes) {
  std::atomic<int> ran = 0;
  std::atomic<bool> delayedRan = false;
  {
    // One worker, busy when the destructor starts: the queued tasks still run on it.
    ThreadPool pool({.minThreads = 1, .maxThreads = 1});
    pool.post([] { std::this_thread::sleep_for(2ms); });
    for (int i = 0; i < 50; ++i) pool.post([&] { ++ran; });
    pool.postAfter(1h, [&] { delayedRan = true; });
  }
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(delayedRan.load());
}

// A bounded stop runs what is ready and joins every thread when the tasks end in time; when one
// is still blocked at the deadline it says so and leaves that thread running, and nothing posted
// after the stop runs.
TEST(ThreadPool, StopByJoinsInTimeOrSaysATaskStillRuns) {
  std::atomic<int> ran = 0;
  {
    ThreadPool pool({.minThreads = 2, .maxThreads = 4});
    for (int i = 0; i < 20; ++i) pool.post([&] { ++ran; });
    pool.postAfter(1h, [&] { ran += 100; });
    EXPECT_TRUE(pool.stopBy(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(pool.threadCount(), 0u);
    pool.post([&] { ran += 1000; });
  }
  EXPECT_EQ(ran.load(), 20);

  std::promise<void> release;
  std::atomic<bool> blockedRan = false;
  {
    ThreadPool pool({.minThreads = 1, .maxThreads = 1});
    std::promise<void> started;
    pool.post([&, wait = release.get_future().share()] {
      started.set_value();
      wait.wait();
      blockedRan = true;
    });
    started.get_future().wait();
    EXPECT_FALSE(pool.stopBy(std::chrono::steady_clock::now() + 20ms));
    EXPECT_EQ(pool.threadCount(), 1u);
    // The destructor waits for the task that still runs.
    release.set_value();
  }
  EXPECT_TRUE(blockedRan.load());
}

// Threads of this process, as the kernel counts them.
int kernelThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Child exit codes of the exhaustion run.
enum ExhaustionResult : int {
  kAllRan = 0,
  kCannotDropPrivileges = 10,
  kCannotLimit = 11,
  kLimitDidNotBind = 12,
  kPhantomWorkers = 13,
  kTasksLost = 14,
};

// Runs in a forked child: drops to an unprivileged user (the thread limit does not bind root),
// limits the user to a dozen threads, and posts 200 tasks that block until all are posted.
int exhaustionChild() {
  constexpr uid_t nobody = 65534;
  if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
    return kCannotDropPrivileges;
  }
  const rlimit limit{12, 12};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return kCannotLimit;

  constexpr int tasks = 200;
  std::atomic<int> ran = 0;
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  int result = kAllRan;
  {
    ThreadPool pool({.minThreads = 2, .maxThreads = 256, .idleTimeout = 10s});
    for (int i = 0; i < tasks; ++i) {
      pool.post([&] {
        std::unique_lock lock(mutex);
        opened.wait_for(lock, 20s, [&] { return open; });
        ++ran;
      });
    }
    // Let the stall check grow the pool into the limit and fail a few times more.
    int previous = -1;
    int steady = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (steady < 10 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      const int now = kernelThreads();
      steady = now == previous && pool.threadCount() > 2 ? steady + 1 : 0;
      previous = now;
    }
    const auto workers = static_cast<int>(pool.threadCount());
    if (workers >= tasks) result = kLimitDidNotBind;
    // Every counted worker exists: the kernel also counts this thread and the timer.
    if (workers + 2 > kernelThreads()) result = kPhantomWorkers;
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
    // Most tasks are still queued here; the destructor runs them on the workers that exist.
  }
  if (result == kAllRan && ran != tasks) result = kTasksLost;
  return result;
}

TEST(ThreadPool, RunsEveryTaskAndShutsDownWhenTheSystemRefusesThreads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(exhaustionChild());

  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  pollfd exited{pidfd, POLLIN, 0};
  const int ready = poll(&exited, 1, 60'000);
  close(pidfd);
  if (ready != 1) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(ready, 1) << "the child hung (destructor or queued tasks)";
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), kAllRan);
}

}  // namespace
}  // namespace platform::dispatch
