#include "platform/dispatch/ThreadPool.h"

#include <algorithm>
#include <system_error>

#include "Clock.h"
#include "TaskList.h"

namespace platform::dispatch {
namespace {

// How long tasks may wait with no task finishing before the workers count as blocked.
constexpr Duration stallInterval = std::chrono::milliseconds(1);

}  // namespace

ThreadPool::ThreadPool() : ThreadPool(Options{}) {}

ThreadPool::ThreadPool(Options options)
    : options_{std::max<std::size_t>(options.minThreads, 1),
               std::max(options.maxThreads, std::max<std::size_t>(options.minThreads, 1)),
               options.idleTimeout},
      ready_(std::make_unique<detail::TaskList>()),
      delayed_(std::make_unique<detail::TaskList>()) {
  timer_ = std::thread([this] { timer(); });
  std::unique_lock lock(mutex_);
  startWorkersLocked(lock, options_.minThreads, false);
  if (live_ == 0) {
    stopLocked(lock);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "cannot start a worker thread");
  }
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopLocked(lock);
}

bool ThreadPool::stopBy(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return stopLocked(lock, deadline);
}

bool ThreadPool::stopLocked(std::unique_lock<std::mutex>& lock,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  stopping_ = true;
  // Delayed tasks are destroyed outside the lock: what they own may post while it dies.
  detail::TaskList dropped;
  std::swap(dropped, *delayed_);
  workAvailable_.notify_all();
  timerWake_.notify_all();
  std::thread timer = std::move(timer_);
  lock.unlock();
  dropped.clear();
  // The timer runs no task: it ends as soon as it sees the stop.
  if (timer.joinable()) timer.join();
  lock.lock();
  // The timer starts no thread any more; the workers drain the ready tasks and leave.
  const auto allLeft = [&] { return workers_.empty(); };
  bool ended = true;
  if (deadline) {
    ended = workerChanged_.wait_until(lock, *deadline, allLeft);
  } else {
    workerChanged_.wait(lock, allLeft);
  }
  reapLocked();
  return ended;
}

void ThreadPool::post(Task task) {
  std::lock_guard lock(mutex_);
  const bool wasEmpty = ready_->readyCount() == 0;
  ready_->push(std::move(task));
  if (idle_ > 0) workAvailable_.notify_one();
  // The timer watches for a stall only while tasks wait; tell it that they do again.
  if (wasEmpty && !timerWatching_) timerWake_.notify_one();
}

void ThreadPool::postAfter(Duration delay, Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  delayed_->pushAt(detail::deadlineAfter(detail::monotonicNow(), delay), std::move(task));
  timerWake_.notify_one();
}

std::size_t ThreadPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t ThreadPool::startWorkersLocked(std::unique_lock<std::mutex>& lock, std::size_t count, bool withTasks) {
  reapLocked();
  std::vector<Workers::iterator> slots;
  slots.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto self = workers_.emplace(workers_.end());
    slots.push_back(self);
    // A worker started for a waiting task takes it along: it need not queue for the lock to
    // begin, which on a busy machine would start the workers one scheduling slice at a time.
    if (withTasks) {
      if (auto task = ready_->popReady()) {
        self->first = std::move(*task);
        running_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
    }
    ++starting_;
  }
  // Threads are made without the lock.
  ++startsInFlight_;
  lock.unlock();
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (const auto self : slots) {
    try {
      threads.emplace_back([this, self] { worker(self); });
    } catch (const std::system_error&) {
      break;  // the system refused: the workers that exist go on with the tasks
    }
  }
  lock.lock();
  for (std::size_t i = 0; i < threads.size(); ++i) {
    slots[i]->thread = std::move(threads[i]);
    slots[i]->attached = true;
    ++live_;
  }
  // Slots left without a thread give their task back, in front and in order.
  for (std::size_t i = slots.size(); i-- > threads.size();) {
    if (slots[i]->first) {
      ready_->pushFront(std::move(slots[i]->first));
      running_.fetch_sub(1, std::memory_order_relaxed);
    } else {
      --starting_;
    }
    workers_.erase(slots[i]);
  }
  --startsInFlight_;
  if (!threads.empty()) workerChanged_.notify_all();
  // Tasks given back need a worker; and a stopping pool's workers wait for this start to end.
  if (threads.size() < slots.size() || stopping_) workAvailable_.notify_all();
  return threads.size();
}

void ThreadPool::growLocked(std::unique_lock<std::mutex>& lock) {
  // One new worker per waiting task that no idle or starting worker is about to take.
  const std::size_t covered = idle_ + starting_;
  const std::size_t waiting = ready_->readyCount();
  if (stopping_ || waiting <= covered || workers_.size() >= options_.maxThreads) return;
  startWorkersLocked(lock, std::min(waiting - covered, options_.maxThreads - workers_.size()), true);
}

void ThreadPool::reapLocked() {
  for (auto& thread : finished_) thread.join();
  finished_.clear();
}

void ThreadPool::worker(Workers::iterator self) {
  // The starter wrote `first` before it made this thread, and touches only the other members.
  Task first = std::move(self->first);
  const bool handed = static_cast<bool>(first);
  if (handed) {
    first();
    first = nullptr;
    completed_.fetch_add(1, std::memory_order_relaxed);
    running_.fetch_sub(1, std::memory_order_relaxed);
  }
  std::unique_lock lock(mutex_);
  workerChanged_.wait(lock, [&] { return self->attached; });
  if (!handed) --starting_;
  for (;;) {
    if (auto task = ready_->popReady()) {
      running_.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      (*task)();
      task.reset();
      completed_.fetch_add(1, std::memory_order_relaxed);
      running_.fetch_sub(1, std::memory_order_relaxed);
      lock.lock();
      continue;
    }
    // A start still in flight may give tasks back to the queue; a worker must be there to run them.
    const auto leaving = [&] { return stopping_ && startsInFlight_ == 0; };
    if (leaving()) break;
    ++idle_;
    const bool woken = workAvailable_.wait_for(
        lock, options_.idleTimeout, [&] { return leaving() || ready_->readyCount() > 0; });
    --idle_;
    if (!woken && live_ > options_.minThreads) break;
  }
  --live_;
  finished_.push_back(std::move(self->thread));
  workers_.erase(self);
  workerChanged_.notify_all();
}

void ThreadPool::timer() {
  std::unique_lock lock(mutex_);
  // The last look at the queue: when it was taken, whether tasks were waiting, and how many
  // tasks had finished by then.
  Duration lookedAt{};
  bool waitedThen = false;
  std::uint64_t completedThen = 0;
  while (!stopping_) {
    auto now = detail::monotonicNow();
    if (delayed_->promoteDue(now) > 0) {
      while (auto task = delayed_->popReady()) ready_->push(std::move(*task));
      workAvailable_.notify_all();
    }
    const bool waiting = ready_->readyCount() > 0;
    if (!waiting || !waitedThen || now - lookedAt >= stallInterval) {
      // Blocked: tasks wait, none has finished since the last look, and every worker is inside
      // a task, idle or just starting. A worker that is none of these is queueing for the lock
      // behind the posters and will take a task; more threads would only lengthen that queue.
      const std::uint64_t completed = completed_.load(std::memory_order_relaxed);
      if (waiting && waitedThen && completed == completedThen &&
          running_.load(std::memory_order_relaxed) + idle_ + starting_ >= live_) {
        growLocked(lock);
        if (stopping_) break;
        now = detail::monotonicNow();
      }
      lookedAt = now;
      waitedThen = ready_->readyCount() > 0;
      completedThen = completed_.load(std::memory_order_relaxed);
    }
    timerWatching_ = waitedThen;

    auto next = delayed_->nextDeadline();
    if (timerWatching_) {
      const auto look = lookedAt + stallInterval;
      next = std::min(next.value_or(look), look);
    }
    if (next) {
      timerWake_.wait_until(lock, detail::toTimePoint(*next));
    } else {
      timerWake_.wait(lock);
    }
  }
  timerWatching_ = false;
}

}  // namespace platform::dispatch
