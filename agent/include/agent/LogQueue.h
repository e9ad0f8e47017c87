#pragma once

// The agent's log lines leave the thread that writes them through one queue: a single writer
// thread takes them in the order they were queued and hands them to the sink, so a request never
// waits on the disk and the file keeps the order in which the lines were written. Whatever is
// queued is written out when the queue is finished (at exit) and, as far as a dying program
// allows, when the program is stopped by a fatal signal. After writing, the writer stays awake a
// moment (`linger`) for more lines, so a busy program queues its lines without a wake-up each
// and they reach the sink in batches.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log/Log.h"

namespace agent {

class LogQueue final : public platform::log::Sink {
 public:
  static constexpr std::chrono::milliseconds defaultLinger{4};

  explicit LogQueue(std::shared_ptr<platform::log::Sink> sink, std::chrono::milliseconds linger = defaultLinger);
  ~LogQueue() override;
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues the entry; it reaches the sink after every entry queued before it. After finish(),
  // entries are written at once on the caller's thread.
  void write(const platform::log::Entry& entry) override;
  // Returns once every entry queued before the call has reached the sink, and the sink is flushed.
  void flush() override;
  // Writes out what is queued and ends the writer thread.
  void finish();

  // On SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT: lets the writer write out what is queued
  // (waiting a second at most), then hands the signal to the handler that was there before. The
  // handler itself only touches atomics, an eventfd and the clock. One queue at a time.
  void flushOnFatalSignals();

 private:
  void run();
  void wake();
  static void onFatalSignal(int signal);

  std::shared_ptr<platform::log::Sink> sink_;
  std::mutex mutex_;
  std::vector<platform::log::Entry> queue_;
  std::chrono::milliseconds linger_;
  std::condition_variable writtenSignal_;
  bool idle_ = false;       // the writer waits for a wake-up
  bool finishing_ = false;
  bool finished_ = false;
  int wake_ = -1;           // an eventfd the writer waits on
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<int> writerTid_{0};
  std::thread writer_;
};

}  // namespace agent
