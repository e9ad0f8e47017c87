#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/LogQueue.h"
#include "platform/log/Reader.h"

namespace platform::log {
namespace {

namespace fs = std::filesystem;

// A sink that takes its time over each line, so that lines pile up in the queue, and records them
// in the order it got them (in memory, or appended to a file with plain writes).
class SlowSink final : public Sink {
 public:
  explicit SlowSink(int fd = -1) : fd_(fd) {}
  void write(const Entry& entry) override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (fd_ >= 0) {
      const std::string line = entry.line + "\n";
      (void)!::write(fd_, line.data(), line.size());
      return;
    }
    std::lock_guard lock(mutex_);
    lines_.push_back(entry.line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

Entry entry(std::string line) {
  Entry made;
  made.subsystem = "com.corvane.test";
  made.category = "other";
  made.line = std::move(line);
  return made;
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines from several threads reach the sink each in the order its thread wrote them; flush()
// returns once all that came before it are written, and after finish() a line is written at once.
TEST(LogQueueTest, KeepsEachWritersOrderAndFlushWaitsForWhatCameBefore) {
  auto sink = std::make_shared<SlowSink>();
  LogQueue queue(sink);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&queue, t] {
      for (int i = 0; i < 50; ++i) queue.write(entry(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& writer : writers) writer.join();
  queue.write(entry("last"));
  queue.flush();
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 201U);
  EXPECT_EQ(lines.back(), "last");
  std::vector<int> next(4, 0);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const int t = lines[i][0] - '0';
    EXPECT_EQ(lines[i], std::to_string(t) + ":" + std::to_string(next[static_cast<std::size_t>(t)]++));
  }
  queue.finish();
  queue.write(entry("after"));
  EXPECT_EQ(sink->lines().back(), "after");
}

// A sink that tells a waiting test each time a batch arrives.
class WatchedSink final : public Sink {
 public:
  void write(const Entry& entry) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(entry.line);
    arrived_.notify_all();
  }
  // Waits (a few seconds at most) until `count` lines have arrived.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

// Without flush(), every line reaches the sink: one queued while the writer still lingers after a
// batch (it is not woken), and one queued once the writer has gone to sleep (it is).
TEST(LogQueueTest, EveryLineArrivesWhetherTheWriterLingersOrSleeps) {
  for (const auto linger : {std::chrono::milliseconds(0), std::chrono::milliseconds(20)}) {
    SCOPED_TRACE(linger.count());
    auto sink = std::make_shared<WatchedSink>();
    LogQueue queue(sink, linger);
    queue.write(entry("first"));
    ASSERT_TRUE(sink->waitFor(1));
    queue.write(entry("while lingering"));
    ASSERT_TRUE(sink->waitFor(2));
    std::this_thread::sleep_for(linger * 3);  // past the linger: the writer sleeps until woken
    queue.write(entry("after sleeping"));
    ASSERT_TRUE(sink->waitFor(3));
  }
}

// The program's shared queue in front of its log file: one queue per file, and what was queued
// is in the file once flushed, in order, a batch per write.
TEST(LogQueueTest, TheSharedQueueWritesTheProgramsFileInOrder) {
  std::error_code error;
  if (fs::exists(fs::path(journalSocketPath), error)) GTEST_SKIP() << "lines go to journald here, not to a file";
  char pattern[] = "/tmp/corvane-log-queue-XXXXXX";
  const fs::path state = ::mkdtemp(pattern);
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  const auto queue = queuedSystemSink("QueueTest", "queued.log");
  EXPECT_EQ(queue, queuedSystemSink("QueueTest", "queued.log"));
  EXPECT_NE(queue, queuedSystemSink("QueueTest", "other.log"));
  for (int i = 0; i < 100; ++i) queue->write(entry("line " + std::to_string(i)));
  queue->flush();
  const auto records = readLogFiles(stateLogDirectory("QueueTest"), Query{{}, "com.corvane"});
  ASSERT_EQ(records.size(), 100U);
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].message, "line " + std::to_string(i));
  ::unsetenv("XDG_STATE_HOME");
  fs::remove_all(state);
}

// A program that exits with lines still queued writes them out as it ends, while the writer's
// own state (the program's name in each line, made on the writer's first line) is still alive.
TEST(LogQueueDeathTest, LinesQueuedAsTheProgramExitsAreWrittenOut) {
  std::error_code error;
  if (fs::exists(fs::path(journalSocketPath), error)) GTEST_SKIP() << "lines go to journald here, not to a file";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exiting child runs this test again from the start, in a process of its own: it is told
  // the parent's folder through the environment.
  const char* given = std::getenv("CORVANE_TEST_EXITING_STATE");
  std::optional<fs::path> folder;
  if (given == nullptr) {
    char pattern[] = "/tmp/corvane-log-exiting-XXXXXX";
    folder = ::mkdtemp(pattern);
  }
  const fs::path state = given ? fs::path(given) : *folder;
  ::setenv("CORVANE_TEST_EXITING_STATE", state.c_str(), 1);
  EXPECT_EXIT(
      {
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        const auto queue = queuedSystemSink("ExitTest", "exiting.log");
        for (int i = 0; i < 300; ++i) queue->write(entry("line " + std::to_string(i)));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  if (!folder) return;  // the child: the parent reads the file
  ::unsetenv("CORVANE_TEST_EXITING_STATE");
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  const auto records = readLogFiles(stateLogDirectory("ExitTest"), Query{{}, "com.corvane"});
  ::unsetenv("XDG_STATE_HOME");
  ASSERT_EQ(records.size(), 300U);
  EXPECT_EQ(records.back().message, "line 299");
  fs::remove_all(*folder);
}

// A program ended by a fatal signal, or stopped by a signal that ends it by default, still writes
// out the lines it had queued, and dies of that signal.
TEST(LogQueueDeathTest, AnEndingSignalWritesOutTheQueuedLinesFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal : {SIGABRT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // The dying child runs this test again from the start, in a process of its own: it is told
    // the parent's file for each signal through the environment.
    const std::string variable = "CORVANE_TEST_DYING_LOG_" + std::to_string(signal);
    const char* given = std::getenv(variable.c_str());
    std::optional<fs::path> folder;
    if (given == nullptr) {
      char pattern[] = "/tmp/corvane-log-dying-XXXXXX";
      folder = ::mkdtemp(pattern);
    }
    const fs::path file = given ? fs::path(given) : *folder / "app.log";
    ::setenv(variable.c_str(), file.c_str(), 1);
    EXPECT_EXIT(
        {
          const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
          auto* queue = new LogQueue(std::make_shared<SlowSink>(fd));
          queue->flushOnEndingSignals();
          for (int i = 0; i < 200; ++i) queue->write(entry("line " + std::to_string(i)));
          ::raise(signal);
        },
        ::testing::KilledBySignal(signal), "");
    if (!folder) continue;  // the child: the parent reads the file
    ::unsetenv(variable.c_str());
    const std::string written = readAll(file);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 200);
    EXPECT_NE(written.find("line 199\n"), std::string::npos);
    fs::remove_all(*folder);
  }
}

}  // namespace
}  // namespace platform::log
