#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/TaskQueue.h"

namespace platform::dispatch {

namespace detail {
class TaskList;
}

// A concurrent queue backed by an elastic pool of threads: the global queue. Whenever more tasks
// are ready than threads are idle, the pool starts another thread (up to `maxThreads`), so tasks
// that block — on a device, a child process, a lock held by another task — cannot starve the
// ones behind them, even on a machine with two cores. Threads above `minThreads` that stay idle
// for `idleTimeout` leave again.
class ThreadPool final : public TaskQueue {
 public:
  struct Options {
    std::size_t minThreads = 2;
    std::size_t maxThreads = 256;
    Duration idleTimeout = std::chrono::seconds(10);
  };

  ThreadPool();
  explicit ThreadPool(Options options);
  // Runs the tasks already ready, drops the delayed ones that are not yet due, and joins every
  // thread. A task that never returns therefore keeps the destructor waiting.
  ~ThreadPool() override;

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;

  // Worker threads alive now (the timer thread not counted).
  std::size_t threadCount() const;

 private:
  using Threads = std::list<std::thread>;

  void enqueueLocked(Task task);
  void spawnLocked();
  void reapLocked();
  void worker(Threads::iterator self);
  void timer();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable timerWake_;
  std::condition_variable workerLeft_;
  std::unique_ptr<detail::TaskList> ready_;    // ready tasks only
  std::unique_ptr<detail::TaskList> delayed_;  // delayed tasks, moved to ready_ by the timer
  Threads threads_;
  std::vector<std::thread> finished_;  // threads that left and wait to be joined
  std::thread timer_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::dispatch
