#pragma once

#include <chrono>
#include <functional>

namespace platform::dispatch {

// One piece of work handed to a queue. Move-only, so work may own what it captures.
using Task = std::move_only_function<void()>;

// Delays are measured on a monotonic clock (or on a test loop's virtual clock).
using Duration = std::chrono::nanoseconds;

// The seam between the code that schedules work and the loop that runs it. The main queue and
// the global queue are both reached through it, so a run loop of our own, a virtual-time loop for
// tests and a GUI toolkit's event loop can stand behind either.
//
// Every implementation keeps these promises:
// - `post` and `postAfter` may be called from any thread;
// - they never run the task inside the call, even when called from the queue's own thread;
// - a task posted with `postAfter` runs no earlier than `delay` after the call;
// - on a serial queue, tasks that become due at the same moment run in the order they were posted.
class TaskQueue {
 public:
  virtual ~TaskQueue() = default;

  virtual void post(Task task) = 0;
  virtual void postAfter(Duration delay, Task task) = 0;
};

}  // namespace platform::dispatch
