/*
 * Runs tasks against a clock, now_, that moves only inside advanceBy and runAll, so delayed tasks
 * need no real waiting. Both jump now_ to the next deadline, run what is due with the lock
 * released, and repeat. Only waitForTask measures its timeout on the real monotonic clock.
 */
#include "platform/dispatch/VirtualTimeLoop.h"

#include "Clock.h"
#include "TaskList.h"

namespace platform::dispatch {

VirtualTimeLoop::VirtualTimeLoop() : tasks_(std::make_unique<detail::TaskList>()) {}

VirtualTimeLoop::~VirtualTimeLoop() = default;

void VirtualTimeLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_->push(std::move(task));
  }
  posted_.notify_all();
}

void VirtualTimeLoop::postAfter(Duration delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_->pushAt(detail::deadlineAfter(now_, delay), std::move(task));
  }
  posted_.notify_all();
}

Duration VirtualTimeLoop::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t VirtualTimeLoop::runDue() {
  std::unique_lock lock(mutex_);
  return detail::runDue(lock, *tasks_, [this] { return now_; });
}

std::size_t VirtualTimeLoop::runUntilIdle() { return runDue(); }

std::size_t VirtualTimeLoop::advanceBy(Duration delta) {
  Duration target;
  {
    std::lock_guard lock(mutex_);
    target = detail::deadlineAfter(now_, delta);
  }
  std::size_t ran = runDue();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      auto next = tasks_->nextDeadline();
      // From 0 with a target of 10 and tasks at 3 and 12, the clock stops at 3, runs the first,
      // then lands on 10 and leaves the second pending. A task posted at 3 with a delay of 4 still
      // runs, at 7.
      if (!next || *next > target) {
        now_ = target;
        break;
      }
      now_ = std::max(now_, *next);
    }
    ran += runDue();
  }
  return ran + runDue();
}

// Returns only once no delayed task is left, so a task that keeps posting itself again keeps this
// going.
std::size_t VirtualTimeLoop::runAll() {
  std::size_t ran = runDue();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      auto next = tasks_->nextDeadline();
      if (!next) return ran;
      now_ = std::max(now_, *next);
    }
    ran += runDue();
  }
}

std::size_t VirtualTimeLoop::pendingCount() const {
  std::lock_guard lock(mutex_);
  return tasks_->readyCount() + tasks_->delayedCount();
}

bool VirtualTimeLoop::waitForTask(Duration timeout) {
  std::unique_lock lock(mutex_);
  return posted_.wait_until(lock, detail::toTimePoint(detail::deadlineAfter(detail::monotonicNow(), timeout)),
                            [&] { return !tasks_->empty(); });
}

}  // namespace platform::dispatch
