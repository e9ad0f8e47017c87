#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/dispatch/TaskQueue.h"

namespace platform::dispatch {

namespace detail {
class TaskList;
}

// A serial queue run by whichever thread calls `run`: the program's main loop when no GUI toolkit
// provides one. Tasks may be posted from any thread; delays are measured on the monotonic clock.
class RunLoop final : public TaskQueue {
 public:
  RunLoop();
  ~RunLoop() override;  // Tasks still pending are dropped unrun.

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;

  // Runs tasks on the calling thread, waiting for work when there is none, until `quit` is called.
  void run();

  // Like `run`, but returns after `limit` of real time at the latest. True when `quit` ended it.
  bool runFor(Duration limit);

  // Runs every task that is due now, including the ones they post for now, then returns without
  // waiting for delayed tasks.
  void runUntilIdle();

  // Makes `run` return once the task it is running is done. May be called from any thread. A
  // `quit` with no loop running makes the next `run` return at once.
  void quit();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<detail::TaskList> tasks_;
  bool quit_ = false;
};

}  // namespace platform::dispatch
