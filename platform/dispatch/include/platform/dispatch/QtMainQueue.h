#pragma once

#include <memory>

#include "platform/dispatch/TaskQueue.h"

namespace platform::dispatch {

// The main queue of a Qt program: a serial TaskQueue whose tasks run on the GUI thread, inside
// Qt's event loop, keeping every promise of TaskQueue.
//
// Tasks never travel inside Qt events. `post` puts the task into this queue's own list, guarded
// by a std::mutex, and queues one empty wake-up event unless one is already on its way; a receiver
// object on the GUI thread drains the list when the wake-up arrives. So everything a task
// captures is handed over under a lock that ThreadSanitizer and the reader can both see.
//
// `postAfter` takes its deadline when it is called and keeps the task in the same list. The GUI
// thread keeps one precise Qt timer armed for the earliest deadline (Qt timers can only be
// started on their own thread); a timer that fires early, or a deadline beyond the range of Qt's
// timers, simply re-arms it, so no task runs early and none is lost.
//
// One drain runs the tasks that were ready when it began, then gives Qt's other events a turn
// before it runs the next batch: a task that keeps posting cannot starve the window system.
// No lock is held while a task runs.
class QtMainQueue final : public TaskQueue {
 public:
  // Needs a QCoreApplication (or QApplication); the tasks run on its thread. May be called on any
  // thread.
  static std::shared_ptr<QtMainQueue> create();

  // Pending tasks are dropped unrun. The last handle may go on any thread: the objects that live
  // on the GUI thread are deleted there.
  ~QtMainQueue() override;

  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;

  struct Shared;

 private:
  explicit QtMainQueue(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::dispatch
