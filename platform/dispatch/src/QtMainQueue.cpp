#include "platform/dispatch/QtMainQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimerEvent>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "Clock.h"
#include "TaskList.h"

#if defined(CORVANE_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::dispatch {

namespace {

#if defined(CORVANE_THREAD_SANITIZER)
void sanitizerRelease(void* address) { __tsan_release(address); }
void sanitizerAcquire(void* address) { __tsan_acquire(address); }
#else
void sanitizerRelease(void*) {}
void sanitizerAcquire(void*) {}
#endif

// The one event type of the queue: an empty wake-up that tells the receiver to drain the list.
QEvent::Type wakeEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

// Qt's timers take whole milliseconds in an int.
constexpr Duration longestTimer = std::chrono::milliseconds(INT_MAX);

class Receiver;

}  // namespace

struct QtMainQueue::Shared {
  std::mutex mutex;
  detail::TaskList tasks;
  // Lives on the GUI thread; null once the queue has gone.
  Receiver* receiver = nullptr;
  // A wake-up event is queued and not yet handled.
  bool wakePending = false;
  // The deadline the GUI thread's timer is armed for.
  std::optional<Duration> armedFor;

  // Whether a wake-up must be queued: none is on its way (a drain clears the flag as it starts, so
  // what is posted during a drain gets a wake-up of its own). Called with the mutex held; marks
  // one as on its way and gives the receiver to send it to.
  Receiver* needWakeLocked();
};

namespace {

class Receiver final : public QObject {
 public:
  explicit Receiver(std::shared_ptr<QtMainQueue::Shared> shared) : shared_(std::move(shared)) {}

  // Whether a drain is running on the GUI thread now (read on the GUI thread only).
  bool draining() const { return draining_; }

 protected:
  bool event(QEvent* event) override {
    sanitizerAcquire(event);
    if (event->type() == wakeEventType()) {
      drain();
      return true;
    }
    return QObject::event(event);
  }

  void timerEvent(QTimerEvent* event) override {
    if (event->timerId() != timerId_) {
      QObject::timerEvent(event);
      return;
    }
    killTimer(timerId_);
    timerId_ = 0;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->armedFor.reset();
    }
    drain();
  }

 private:
  void drain() {
    // The queue may go while one of its tasks runs; this object stays until the drain is over.
    const auto shared = shared_;
    draining_ = true;
    std::unique_lock lock(shared->mutex);
    shared->wakePending = false;
    shared->tasks.promoteDue(detail::monotonicNow());
    // Only the tasks ready now: what they post waits for the next wake-up, after Qt's own events.
    for (std::size_t batch = shared->tasks.readyCount(); batch > 0; --batch) {
      auto task = shared->tasks.popReady();
      if (!task) break;
      lock.unlock();
      (*task)();
      // What the task captured goes before the lock is taken again: its destructors may post.
      task.reset();
      lock.lock();
    }
    if (shared->receiver == this) armLocked(*shared);
    draining_ = false;
  }

  // Sets the timer for the earliest deadline, or stops it when nothing is delayed.
  void armLocked(QtMainQueue::Shared& shared) {
    const auto next = shared.tasks.nextDeadline();
    if (timerId_ != 0 && shared.armedFor == next) return;
    if (timerId_ != 0) {
      killTimer(timerId_);
      timerId_ = 0;
    }
    shared.armedFor.reset();
    if (!next) return;
    Duration wait = *next - detail::monotonicNow();
    if (wait < Duration::zero()) wait = Duration::zero();
    if (wait > longestTimer) wait = longestTimer;  // fires early and is set again for the rest
    // Rounded up, so the timer never fires before the deadline it was set for.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
    timerId_ = startTimer(static_cast<int>(std::min<std::int64_t>(ms.count(), INT_MAX)), Qt::PreciseTimer);
    if (timerId_ != 0) shared.armedFor = next;
  }

  std::shared_ptr<QtMainQueue::Shared> shared_;
  int timerId_ = 0;
  bool draining_ = false;
};

}  // namespace

Receiver* QtMainQueue::Shared::needWakeLocked() {
  if (wakePending || receiver == nullptr) return nullptr;
  wakePending = true;
  return receiver;
}

namespace {

// The event carries nothing: the tasks stay in the list under our own lock. It is sent after that
// lock is released, so the GUI thread, woken by it, does not wait for the poster's lock. The
// receiver cannot go meanwhile: only the queue's destructor deletes it, and a poster holds the
// queue.
void wake(Receiver* receiver) {
  if (receiver == nullptr) return;
  auto* event = new QEvent(wakeEventType());
  // Qt's event queue hands the event over under a lock of its own, which ThreadSanitizer cannot
  // see in an uninstrumented Qt: the hand-over is told to it here and where the event arrives.
  sanitizerRelease(event);
  QCoreApplication::postEvent(receiver, event);
}

}  // namespace

std::shared_ptr<QtMainQueue> QtMainQueue::create() {
  auto* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() != app->thread()) {
    std::fputs("QtMainQueue::create() must be called on the thread of the QCoreApplication\n", stderr);
    std::abort();
  }
  auto shared = std::make_shared<Shared>();
  auto* receiver = new Receiver(shared);
  {
    std::lock_guard lock(shared->mutex);
    shared->receiver = receiver;
  }
  return std::shared_ptr<QtMainQueue>(new QtMainQueue(std::move(shared)));
}

QtMainQueue::QtMainQueue(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

QtMainQueue::~QtMainQueue() {
  Receiver* receiver = nullptr;
  detail::TaskList dropped;
  {
    std::lock_guard lock(shared_->mutex);
    receiver = shared_->receiver;
    shared_->receiver = nullptr;
    std::swap(dropped, shared_->tasks);
    shared_->armedFor.reset();
  }
  dropped.clear();  // outside the lock: destructors of what the tasks captured may post
  if (receiver == nullptr) return;
  if (QThread::currentThread() == receiver->thread() && !receiver->draining()) {
    delete receiver;  // also drops its queued wake-up and its timer
  } else {
    receiver->deleteLater();
  }
}

void QtMainQueue::post(Task task) {
  Receiver* receiver = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->tasks.push(std::move(task));
    receiver = shared_->needWakeLocked();
  }
  wake(receiver);
}

void QtMainQueue::postAfter(Duration delay, Task task) {
  Receiver* receiver = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    const Duration deadline = detail::deadlineAfter(detail::monotonicNow(), delay);
    shared_->tasks.pushAt(deadline, std::move(task));
    // The GUI thread re-arms its timer when this deadline comes before the one it is set for.
    if (!shared_->armedFor || deadline < *shared_->armedFor) receiver = shared_->needWakeLocked();
  }
  wake(receiver);
}

}  // namespace platform::dispatch
