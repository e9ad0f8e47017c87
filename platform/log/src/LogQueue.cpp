#include "platform/log/LogQueue.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace platform::log {
namespace {

std::atomic<LogQueue*> signalledQueue{nullptr};
constexpr std::array endingSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT, SIGHUP};
std::array<struct sigaction, endingSignals.size()> previousActions{};

int currentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

std::int64_t monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

LogQueue::LogQueue(std::shared_ptr<Sink> sink, std::chrono::milliseconds linger)
    : sink_(std::move(sink)), linger_(linger), wake_(::eventfd(0, EFD_CLOEXEC)) {
  writer_ = std::thread([this] { run(); });
}

LogQueue::~LogQueue() {
  finish();
  LogQueue* self = this;
  if (signalledQueue.compare_exchange_strong(self, nullptr)) {
    for (std::size_t i = 0; i < endingSignals.size(); ++i) ::sigaction(endingSignals[i], &previousActions[i], nullptr);
  }
  if (wake_ >= 0) ::close(wake_);
}

void LogQueue::write(const Entry& entry) { writeBatch(std::span(&entry, 1)); }

void LogQueue::writeBatch(std::span<const Entry> entries) {
  if (entries.empty()) return;
  std::unique_lock lock(mutex_);
  if (finished_) {
    lock.unlock();
    sink_->writeBatch(entries);
    return;
  }
  queue_.insert(queue_.end(), entries.begin(), entries.end());
  queued_.fetch_add(entries.size());
  const bool sleeping = idle_;
  idle_ = false;  // one wake-up is enough for everything queued until the writer looks again
  lock.unlock();
  if (sleeping) wake();
}

void LogQueue::flush() {
  std::unique_lock lock(mutex_);
  if (finished_) {
    lock.unlock();
    sink_->flush();
    return;
  }
  const std::uint64_t target = queued_.load();
  writtenSignal_.wait(lock, [&] { return written_.load() >= target || finished_; });
}

void LogQueue::finish() {
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    finishing_ = true;
  }
  wake();
  if (writer_.joinable()) writer_.join();
  sink_->flush();
}

void LogQueue::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void LogQueue::run() {
  writerTid_.store(currentTid());
  std::vector<Entry> batch;
  bool lingered = true;  // nothing written yet: the first empty look goes to sleep at once
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (finishing_) break;
      // Right after a batch the writer waits a moment, still counted awake (a line queued now
      // needs no wake-up); only a second empty look puts it to sleep until woken. A wake-up
      // (flush at exit, a signal) ends either wait early.
      idle_ = lingered;
      const int timeout = lingered ? -1 : static_cast<int>(linger_.count());
      lingered = true;
      lock.unlock();
      pollfd ready{wake_, POLLIN, 0};
      int woken = 0;
      while ((woken = ::poll(&ready, 1, timeout)) < 0 && errno == EINTR) {
      }
      if (woken > 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      lock.lock();
      idle_ = false;
      continue;
    }
    batch.clear();
    batch.swap(queue_);
    lock.unlock();
    sink_->writeBatch(batch);
    sink_->flush();
    lingered = linger_.count() <= 0;
    lock.lock();
    written_.fetch_add(batch.size());
    writtenSignal_.notify_all();
  }
  // From here on a line is written by whoever writes it: nothing is left behind in the queue.
  finished_ = true;
  writtenSignal_.notify_all();
}

void LogQueue::flushOnEndingSignals() {
  LogQueue* none = nullptr;
  if (!signalledQueue.compare_exchange_strong(none, this)) return;
  for (std::size_t i = 0; i < endingSignals.size(); ++i) {
    struct sigaction action{};
    action.sa_handler = &LogQueue::onEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    ::sigaction(endingSignals[i], &action, &previousActions[i]);
    // A signal the program had chosen to ignore stays ignored.
    if (previousActions[i].sa_handler == SIG_IGN) ::sigaction(endingSignals[i], &previousActions[i], nullptr);
  }
}

void LogQueue::onEndingSignal(int signal) {
  const int savedErrno = errno;
  LogQueue* queue = signalledQueue.load();
  // The writer itself cannot be waited for; any other thread gives it a second to write out what
  // was queued before the signal.
  if (queue != nullptr && currentTid() != queue->writerTid_.load()) {
    const std::uint64_t target = queue->queued_.load();
    queue->wake();
    const std::int64_t until = monotonicMs() + 1000;
    while (queue->written_.load() < target && monotonicMs() < until) {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // The disposition that was there before (by default: the program ends) takes the signal,
  // raised again: it is delivered as this handler returns.
  for (std::size_t i = 0; i < endingSignals.size(); ++i) {
    if (endingSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
  }
  ::raise(signal);
  errno = savedErrno;
}

namespace {

// The queues queuedSystemSink made. Never destroyed: lines written while the program ends still
// have somewhere to go (the exit hook writes them out and ends the writers; later lines are
// written at once).
struct Made {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<LogQueue>> queues;
};
Made& made() {
  static auto* all = new Made;
  return *all;
}

}  // namespace

std::shared_ptr<LogQueue> queuedSystemSink(std::string_view catalog, std::string_view fileName) {
  auto& all = made();
  std::lock_guard lock(all.mutex);
  auto& queue = all.queues[{std::string(catalog), std::string(fileName)}];
  if (!queue) {
    queue = std::make_shared<LogQueue>(systemSink(catalog, fileName));
    queue->flushOnEndingSignals();
    static std::once_flag hook;
    std::call_once(hook, [] { std::atexit(finishQueuedSinks); });
  }
  return queue;
}

void finishQueuedSinks() {
  auto& all = made();
  std::lock_guard lock(all.mutex);
  for (auto& [key, queue] : all.queues) queue->finish();
}

}  // namespace platform::log
