/*
 * Keeps ready tasks in a deque and delayed ones in a heap with the earliest deadline in front. A
 * delayed task reaches popReady only through promoteDue, which puts it behind the tasks already
 * ready.
 */
#include "TaskList.h"

#include <algorithm>

namespace platform::dispatch::detail {

void TaskList::push(Task task) { ready_.push_back(std::move(task)); }

void TaskList::pushFront(Task task) { ready_.push_front(std::move(task)); }

void TaskList::pushAt(Duration deadline, Task task) {
  delayed_.push_back(Delayed{deadline, sequence_++, std::move(task)});
  std::push_heap(delayed_.begin(), delayed_.end(), later);
}

// The standard heap functions keep the greatest element in front, so the later task must compare
// as less: of deadlines 5, 3 and 3, the 3 posted first comes out first.
bool TaskList::later(const Delayed& a, const Delayed& b) {
  if (a.deadline != b.deadline) return a.deadline > b.deadline;
  return a.sequence > b.sequence;
}

std::size_t TaskList::promoteDue(Duration now) {
  std::size_t moved = 0;
  while (!delayed_.empty() && delayed_.front().deadline <= now) {
    std::pop_heap(delayed_.begin(), delayed_.end(), later);
    ready_.push_back(std::move(delayed_.back().task));
    delayed_.pop_back();
    ++moved;
  }
  return moved;
}

std::optional<Task> TaskList::popReady() {
  if (ready_.empty()) return std::nullopt;
  std::optional<Task> task{std::move(ready_.front())};
  ready_.pop_front();
  return task;
}

std::optional<Duration> TaskList::nextDeadline() const {
  if (delayed_.empty()) return std::nullopt;
  return delayed_.front().deadline;
}

void TaskList::clear() {
  ready_.clear();
  delayed_.clear();
}

Duration deadlineAfter(Duration now, Duration delay) {
  if (delay < Duration::zero()) delay = Duration::zero();
  // Subtracting avoids the overflow that now + delay could hit; this relies on `now` not being
  // negative.
  if (delay > Duration::max() - now) return Duration::max();
  return now + delay;
}

}  // namespace platform::dispatch::detail
