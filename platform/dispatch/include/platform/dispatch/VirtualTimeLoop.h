#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/dispatch/TaskQueue.h"

namespace platform::dispatch {

namespace detail {
class TaskList;
}

// A serial queue on virtual time, for tests: nothing runs until the test says so, and delays pass
// only when the test advances the clock. Tasks may be posted from any thread (work on a real
// thread pool can post its results here); they run on the thread that drives the loop.
class VirtualTimeLoop final : public TaskQueue {
 public:
  VirtualTimeLoop();
  ~VirtualTimeLoop() override;  // Tasks still pending are dropped unrun.

  VirtualTimeLoop(const VirtualTimeLoop&) = delete;
  VirtualTimeLoop& operator=(const VirtualTimeLoop&) = delete;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;

  // Virtual time since the loop was made.
  Duration now() const;

  // Runs every task due at the current virtual time, including the ones they post for now.
  // Returns how many tasks ran.
  std::size_t runUntilIdle();

  // Moves the clock forward by `delta`, stopping at each deadline on the way to run what is due
  // then, in deadline order. Ends with the clock at now + delta and nothing due left.
  std::size_t advanceBy(Duration delta);

  // Runs until nothing is pending, jumping the clock to each deadline in turn. Returns how many
  // tasks ran.
  std::size_t runAll();

  // Tasks waiting, ready or delayed.
  std::size_t pendingCount() const;

  // Waits in real time until a task is pending or `timeout` passes; true when one is pending.
  // For tests whose work runs on real threads and posts back here.
  bool waitForTask(Duration timeout);

 private:
  std::size_t runDue();

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::unique_ptr<detail::TaskList> tasks_;
  Duration now_{0};
};

}  // namespace platform::dispatch
