#include "platform/dispatch/ThreadPool.h"

#include <algorithm>

#include "Clock.h"
#include "TaskList.h"

namespace platform::dispatch {

ThreadPool::ThreadPool() : ThreadPool(Options{}) {}

ThreadPool::ThreadPool(Options options)
    : options_{std::max<std::size_t>(options.minThreads, 1),
               std::max(options.maxThreads, std::max<std::size_t>(options.minThreads, 1)),
               options.idleTimeout},
      ready_(std::make_unique<detail::TaskList>()),
      delayed_(std::make_unique<detail::TaskList>()) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  delayed_->clear();
  workAvailable_.notify_all();
  timerWake_.notify_all();
  workerLeft_.wait(lock, [&] { return threads_.empty(); });
  reapLocked();
  std::thread timer = std::move(timer_);
  lock.unlock();
  if (timer.joinable()) timer.join();
}

void ThreadPool::post(Task task) {
  std::lock_guard lock(mutex_);
  enqueueLocked(std::move(task));
}

void ThreadPool::postAfter(Duration delay, Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  delayed_->pushAt(detail::deadlineAfter(detail::monotonicNow(), delay), std::move(task));
  if (!timer_.joinable()) {
    timer_ = std::thread([this] { timer(); });
  }
  timerWake_.notify_one();
}

std::size_t ThreadPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::enqueueLocked(Task task) {
  ready_->push(std::move(task));
  // Each idle thread will take one ready task. When there are more ready tasks than that, the
  // threads that are busy may be blocked for good, so another thread must take the surplus.
  if (ready_->readyCount() > idle_ && threads_.size() < options_.maxThreads) {
    spawnLocked();
  } else {
    workAvailable_.notify_one();
  }
}

void ThreadPool::spawnLocked() {
  reapLocked();
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { worker(self); });
}

void ThreadPool::reapLocked() {
  for (auto& thread : finished_) thread.join();
  finished_.clear();
}

void ThreadPool::worker(Threads::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto task = ready_->popReady()) {
      lock.unlock();
      (*task)();
      task.reset();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = workAvailable_.wait_for(
        lock, options_.idleTimeout, [&] { return stopping_ || ready_->readyCount() > 0; });
    --idle_;
    if (!woken && threads_.size() > options_.minThreads) break;
  }
  finished_.push_back(std::move(*self));
  threads_.erase(self);
  workerLeft_.notify_all();
}

void ThreadPool::timer() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    delayed_->promoteDue(detail::monotonicNow());
    while (auto task = delayed_->popReady()) enqueueLocked(std::move(*task));
    if (auto next = delayed_->nextDeadline()) {
      timerWake_.wait_until(lock, detail::toTimePoint(*next));
    } else {
      timerWake_.wait(lock);
    }
  }
}

}  // namespace platform::dispatch
