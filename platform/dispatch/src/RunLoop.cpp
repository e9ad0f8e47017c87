/*
 * Runs posted tasks on the thread that calls run, runFor or runUntilIdle, while posts and quit may
 * come from other threads under the same mutex. Each pass of runFor checks for a quit, promotes
 * due delayed tasks, then runs one ready task unlocked or sleeps until the next deadline, the
 * limit or a notification.
 */
#include "platform/dispatch/RunLoop.h"

#include "Clock.h"
#include "TaskList.h"

namespace platform::dispatch {

RunLoop::RunLoop() : tasks_(std::make_unique<detail::TaskList>()) {}

RunLoop::~RunLoop() = default;

void RunLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_->push(std::move(task));
  }
  wake_.notify_one();
}

void RunLoop::postAfter(Duration delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_->pushAt(detail::deadlineAfter(detail::monotonicNow(), delay), std::move(task));
  }
  wake_.notify_one();
}

void RunLoop::run() { runFor(Duration::max()); }

bool RunLoop::runFor(Duration limit) {
  const Duration end = detail::deadlineAfter(detail::monotonicNow(), limit);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (quit_) {
      // Cleared on the way out, so a quit made before the run still ends it, and tasks left queued
      // wait for a later run.
      quit_ = false;
      return true;
    }
    const Duration now = detail::monotonicNow();
    tasks_->promoteDue(now);
    if (auto task = tasks_->popReady()) {
      lock.unlock();
      (*task)();
      // Destroy what the task captured before taking the lock again: its destructors may post.
      task.reset();
      lock.lock();
      continue;
    }
    // Reached only when no task is ready, so a busy loop can run past its limit.
    if (now >= end) return false;
    Duration wakeAt = end;
    if (auto next = tasks_->nextDeadline()) wakeAt = std::min(wakeAt, *next);
    wake_.wait_until(lock, detail::toTimePoint(wakeAt));
  }
}

void RunLoop::runUntilIdle() {
  std::unique_lock lock(mutex_);
  detail::runDue(lock, *tasks_, detail::monotonicNow);
}

void RunLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

}  // namespace platform::dispatch
