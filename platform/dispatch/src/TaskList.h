#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/TaskQueue.h"

namespace platform::dispatch::detail {

// The pending work of one loop: tasks ready to run, in posting order, and delayed tasks ordered
// by deadline (ties broken by posting order). Time is a plain count of nanoseconds so the same
// list serves the monotonic clock and a virtual one. Not synchronised: its owner locks.
class TaskList {
 public:
  void push(Task task);
  // Puts a ready task back in front of the others (one taken out that could not be run).
  void pushFront(Task task);
  void pushAt(Duration deadline, Task task);

  // Moves every delayed task whose deadline is at or before `now` to the ready tasks.
  // Returns how many were moved.
  std::size_t promoteDue(Duration now);

  std::optional<Task> popReady();
  std::optional<Duration> nextDeadline() const;

  std::size_t readyCount() const { return ready_.size(); }
  std::size_t delayedCount() const { return delayed_.size(); }
  bool empty() const { return ready_.empty() && delayed_.empty(); }
  void clear();

 private:
  struct Delayed {
    Duration deadline;
    std::uint64_t sequence;
    Task task;
  };
  static bool later(const Delayed& a, const Delayed& b);

  std::deque<Task> ready_;
  std::vector<Delayed> delayed_;  // a min-heap under `later`
  std::uint64_t sequence_ = 0;
};

// Runs every task that is due by `now()` (asked again after each task, so tasks they post for
// now run too), one at a time with `lock` released around each task and its destruction, which
// may post. Returns how many ran.
template <class Now>
std::size_t runDue(std::unique_lock<std::mutex>& lock, TaskList& tasks, Now now) {
  std::size_t ran = 0;
  for (;;) {
    tasks.promoteDue(now());
    auto task = tasks.popReady();
    if (!task) return ran;
    lock.unlock();
    (*task)();
    task.reset();
    ++ran;
    lock.lock();
  }
}

// Converts a delay to a deadline without overflowing: negative delays count as zero and very
// long ones saturate.
Duration deadlineAfter(Duration now, Duration delay);

}  // namespace platform::dispatch::detail
