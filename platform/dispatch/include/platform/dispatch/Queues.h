#pragma once

#include <chrono>
#include <memory>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/TaskQueue.h"

namespace platform::dispatch {

// The two process-wide queues that schedulers hand work to.
//
// The main queue is serial and its tasks run on the program's main thread. By default it is a
// RunLoop that the program's main thread drives with `defaultRunLoop().run()`; a GUI program
// installs an adapter over its toolkit's event loop instead, and tests install a VirtualTimeLoop.
//
// The global queue is concurrent. By default it is an elastic ThreadPool made on first use and
// kept for the life of the process (it is never destroyed, so a task still blocked at exit
// cannot hold the exit up).
//
// Both accessors may be called from any thread. They return a shared handle, so a queue that is
// replaced while a thread is posting to it stays alive until that post is done.
std::shared_ptr<TaskQueue> mainQueue();
std::shared_ptr<TaskQueue> globalQueue();

// The run loop that serves as the main queue while no other queue is installed.
RunLoop& defaultRunLoop();

// Ends the default global queue before the program ends, so that no task of it runs while the
// program's exit handlers tear down what tasks use: its ready tasks run, its delayed ones are
// dropped, and its threads are joined, waiting until `deadline` at most. True when no thread of
// it is left (or it was never made); false when a task still runs at the deadline. Tasks posted
// to it afterwards never run. Called once, on the main thread, as the program ends.
bool endGlobalQueue(std::chrono::steady_clock::time_point deadline);

// Install a queue in place of the current one and return the one it replaces. Installing null
// restores the default.
std::shared_ptr<TaskQueue> setMainQueue(std::shared_ptr<TaskQueue> queue);
std::shared_ptr<TaskQueue> setGlobalQueue(std::shared_ptr<TaskQueue> queue);

// Installs a queue for the life of the guard, then puts the previous one back.
template <std::shared_ptr<TaskQueue> (*Install)(std::shared_ptr<TaskQueue>)>
class ScopedQueue {
 public:
  explicit ScopedQueue(std::shared_ptr<TaskQueue> queue) : previous_(Install(std::move(queue))) {}
  ~ScopedQueue() { Install(std::move(previous_)); }
  ScopedQueue(const ScopedQueue&) = delete;
  ScopedQueue& operator=(const ScopedQueue&) = delete;

 private:
  std::shared_ptr<TaskQueue> previous_;
};

using ScopedMainQueue = ScopedQueue<&setMainQueue>;
using ScopedGlobalQueue = ScopedQueue<&setGlobalQueue>;

}  // namespace platform::dispatch
