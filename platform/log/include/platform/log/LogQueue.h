#pragma once

// A sink in front of another that takes the writing off the caller's thread: lines go into one
// queue, and a single writer thread hands them to the inner sink in the order they were queued,
// so a caller never waits on the disk and the file keeps the order in which lines were written.
// After a batch the writer stays awake a moment (`linger`) for more lines, so a busy program's
// lines reach the file a batch at a time (one write each) without a wake-up per line. Whatever is
// queued is written out by flush(), by finish() (at exit) and, as far as a dying program allows,
// when the program is stopped by a signal (see flushOnEndingSignals).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log/Log.h"

namespace platform::log {

class LogQueue final : public Sink {
 public:
  static constexpr std::chrono::milliseconds defaultLinger{4};

  explicit LogQueue(std::shared_ptr<Sink> sink, std::chrono::milliseconds linger = defaultLinger);
  ~LogQueue() override;
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues the entry; it reaches the sink after every entry queued before it. After finish(),
  // entries are written at once on the caller's thread.
  void write(const Entry& entry) override;
  void writeBatch(std::span<const Entry> entries) override;
  // Returns once every entry queued before the call has reached the sink, and the sink is flushed.
  void flush() override;
  // Writes out what is queued and ends the writer thread.
  void finish();

  // On a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) and on a signal that ends the
  // program by default (SIGTERM, SIGINT, SIGHUP): lets the writer write out what is queued
  // (waiting a second at most), then hands the signal to the disposition that was there before.
  // The handler itself only touches atomics, an eventfd and the clock. One queue at a time.
  void flushOnEndingSignals();

 private:
  void run();
  void wake();
  static void onEndingSignal(int signal);

  std::shared_ptr<Sink> sink_;
  std::mutex mutex_;
  std::vector<Entry> queue_;
  std::chrono::milliseconds linger_;
  std::condition_variable writtenSignal_;
  bool idle_ = false;  // the writer waits for a wake-up
  bool finishing_ = false;
  bool finished_ = false;
  int wake_ = -1;  // an eventfd the writer waits on
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<int> writerTid_{0};
  std::thread writer_;
};

// systemSink(catalog, fileName) behind a LogQueue, one per (catalog, file name), made on first use
// and kept for the life of the process: every caller that writes one program's log through it
// shares one order. The queue writes itself out at exit (atexit) and on the signals above.
std::shared_ptr<LogQueue> queuedSystemSink(std::string_view catalog, std::string_view fileName = appLogFileName);

// Writes out every queue queuedSystemSink made and ends their writers, as the exit hook does: for
// a program that ends without running its exit handlers (_exit). Lines written later are written
// at once.
void finishQueuedSinks();

}  // namespace platform::log
