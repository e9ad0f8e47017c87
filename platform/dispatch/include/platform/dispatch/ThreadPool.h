#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/TaskQueue.h"

namespace platform::dispatch {

namespace detail {
class TaskList;
}

// A concurrent queue backed by an elastic pool of threads: the global queue.
//
// `post` only queues the task and wakes an idle worker; it never starts a thread, so a flood of
// short tasks is served by the workers that exist. Growth is decided by a stall check on the
// pool's timer thread: while tasks wait, no worker has finished a task for a millisecond and no
// worker is merely queueing for the lock, the workers are taken to be blocked (on a device, a child process, a lock
// held by another task) and the pool starts one more thread per waiting task, up to
// `maxThreads`. Threads are started
// outside the queue's lock. When the system refuses a thread (a process limit, a cgroup's pids
// limit, memory) nothing is counted for it and the waiting tasks run on the workers that exist;
// at least one worker is kept from construction on, so queued work always makes progress.
// Threads above `minThreads` that stay idle for `idleTimeout` leave again.
class ThreadPool final : public TaskQueue {
 public:
  struct Options {
    std::size_t minThreads = 2;
    std::size_t maxThreads = 256;
    Duration idleTimeout = std::chrono::seconds(10);
  };

  // Starts the timer thread and `minThreads` workers (at least one). Throws std::system_error
  // only when not even one worker or the timer thread can be started.
  ThreadPool();
  explicit ThreadPool(Options options);

  // Runs every task that is ready (queued with `post`, or delayed and already due), including
  // tasks those tasks post, on the workers that exist; drops the delayed tasks not yet due; then
  // joins exactly the threads that exist and returns. Nothing queued is dropped, so a task that
  // never returns keeps the destructor waiting.
  ~ThreadPool() override;

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Stops the pool as the destructor does (the ready tasks run, the delayed ones are dropped, no
  // thread is started any more) but waits for its threads only until `deadline`: true once every
  // one has been joined; false when a task still runs then, whose thread goes on. Tasks posted
  // once the workers have left are never run. Called once, from a thread that is not the pool's.
  bool stopBy(std::chrono::steady_clock::time_point deadline);

  // Never throws once the task is queued.
  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;

  // Worker threads alive now (the timer thread not counted).
  std::size_t threadCount() const;

 private:
  struct Worker {
    std::thread thread;
    bool attached = false;  // `thread` holds the running thread
    Task first;             // a waiting task handed over at the start, run before any lock is taken
  };
  using Workers = std::list<Worker>;

  // Starts up to `count` workers, handing each one a waiting task when `withTasks`; gives how
  // many the system let it start.
  std::size_t startWorkersLocked(std::unique_lock<std::mutex>& lock, std::size_t count, bool withTasks);
  void growLocked(std::unique_lock<std::mutex>& lock);
  void reapLocked();
  // Stops the pool; true once every thread has been joined, false when the deadline came first.
  bool stopLocked(std::unique_lock<std::mutex>& lock,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void worker(Workers::iterator self);
  void timer();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable timerWake_;
  std::condition_variable workerChanged_;  // a worker was attached or left
  std::unique_ptr<detail::TaskList> ready_;    // ready tasks only
  std::unique_ptr<detail::TaskList> delayed_;  // delayed tasks, moved to ready_ by the timer
  Workers workers_;                    // started workers and the ones being started
  std::vector<std::thread> finished_;  // threads that left and wait to be joined
  std::thread timer_;
  std::size_t live_ = 0;      // workers whose thread exists and has not left
  std::size_t starting_ = 0;  // workers started that have not yet looked for work
  std::size_t idle_ = 0;      // workers waiting for work
  // Starts in progress. Their slots hold tasks that come back to the queue if the system refuses
  // a thread, so the workers of a stopping pool stay until every start has finished.
  std::size_t startsInFlight_ = 0;
  // For the stall check, written by workers without the lock as soon as a task returns, so a
  // worker waiting for the lock behind a crowd of posters is not mistaken for a blocked one.
  std::atomic<std::uint64_t> completed_{0};  // tasks finished
  std::atomic<std::size_t> running_{0};      // workers inside a task
  bool timerWatching_ = false;   // the timer wakes every millisecond to look for a stall
  bool stopping_ = false;
};

}  // namespace platform::dispatch
