/*
 * Keeps one slot for the main queue and one for the global queue under a shared mutex; a filled
 * slot wins, and an empty one falls through to a default built on first request. Installing swaps
 * the slot's content and hands back the old handle, so null empties the slot.
 */
#include "platform/dispatch/Queues.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/dispatch/ThreadPool.h"

namespace platform::dispatch {
namespace {

// The defaults are made once and never destroyed: threads may still post to them while the
// process exits, after static destructors have begun to run.
std::shared_ptr<TaskQueue> defaultMain() {
  static auto* queue = new std::shared_ptr<TaskQueue>(std::make_shared<RunLoop>());
  return *queue;
}

// Null until the default pool is built, so `endGlobalQueue` can succeed without starting a pool
// just to stop it.
std::atomic<ThreadPool*> madeGlobal{nullptr};

std::shared_ptr<TaskQueue> defaultGlobal() {
  static auto* queue = new std::shared_ptr<TaskQueue>([] {
    ThreadPool::Options options;
    // The standard lets hardware_concurrency return 0 when unknown: 0 gives 2 threads, 8 gives 8.
    options.minThreads = std::max(2u, std::thread::hardware_concurrency());
    auto pool = std::make_shared<ThreadPool>(options);
    madeGlobal.store(pool.get());
    return pool;
  }());
  return *queue;
}

struct Installed {
  std::mutex mutex;
  std::shared_ptr<TaskQueue> main;
  std::shared_ptr<TaskQueue> global;
};

Installed& installed() {
  static auto* slots = new Installed;
  return *slots;
}

std::shared_ptr<TaskQueue> swap(std::shared_ptr<TaskQueue> Installed::*slot,
                                std::shared_ptr<TaskQueue> queue) {
  auto& all = installed();
  std::lock_guard lock(all.mutex);
  // The old handle leaves through `queue`, so a replaced queue is not destroyed under the mutex.
  std::swap(all.*slot, queue);
  return queue;
}

}  // namespace

std::shared_ptr<TaskQueue> mainQueue() {
  {
    auto& all = installed();
    std::lock_guard lock(all.mutex);
    if (all.main) return all.main;
  }
  return defaultMain();
}

std::shared_ptr<TaskQueue> globalQueue() {
  {
    auto& all = installed();
    std::lock_guard lock(all.mutex);
    if (all.global) return all.global;
  }
  // Reached with the mutex released, so starting the pool's threads does not block other callers.
  return defaultGlobal();
}

// The cast holds because `defaultMain` only ever makes a RunLoop, whatever is installed.
RunLoop& defaultRunLoop() { return static_cast<RunLoop&>(*defaultMain()); }

bool endGlobalQueue(std::chrono::steady_clock::time_point deadline) {
  ThreadPool* pool = madeGlobal.load();
  return pool == nullptr || pool->stopBy(deadline);
}

std::shared_ptr<TaskQueue> setMainQueue(std::shared_ptr<TaskQueue> queue) {
  return swap(&Installed::main, std::move(queue));
}

std::shared_ptr<TaskQueue> setGlobalQueue(std::shared_ptr<TaskQueue> queue) {
  return swap(&Installed::global, std::move(queue));
}

}  // namespace platform::dispatch
