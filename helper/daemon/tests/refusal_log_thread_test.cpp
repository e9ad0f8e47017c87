// The refusal limiter: a few lines of each user a second, the rest counted and written as one line
// once the second is over (or before the helper exits), nothing lost or counted twice when the
// checking threads and the accepting loop refuse at once. Also run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RefusalLog.h"

namespace helper::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Written {
  std::mutex mutex;
  std::vector<std::string> lines;
  RefusalLog::Write write() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

TEST(RefusalLog, WritesAFewLinesOfEachUserASecondAndCountsTheRestUntilTheSecondIsOver) {
  Written written;
  RefusalLog log(written.write(), 2);
  const auto t0 = RefusalLog::Clock::time_point{} + 100s;
  const uid_t nobody = static_cast<uid_t>(-1);
  EXPECT_EQ(log.due(), std::nullopt);
  for (int i = 0; i < 5; ++i) log.refused(1000, "a" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  log.refused(nobody, "unknown", t0 + 10ms);
  log.refused(2000, "b", t0 + 20ms);
  log.refused(2000, "b", t0 + 30ms);
  EXPECT_THAT(written.take(), ElementsAre("Connection refused: a0", "Connection refused: a1", "Connection refused: unknown",
                                          "Connection refused: b", "Connection refused: b"));
  // Only uid 1000 has anything counted; its line waits for the end of the second, which began
  // with the first refusal.
  EXPECT_EQ(log.due(), t0 + 1s);
  log.tick(t0 + 999ms);
  EXPECT_THAT(written.take(), IsEmpty());
  log.tick(t0 + 1s);
  EXPECT_THAT(written.take(), ElementsAre("Connection refused: 3 more refusals of uid 1000 in the last second"));
  EXPECT_EQ(log.due(), std::nullopt);

  // A new second, begun by its first refusal: uid 1000 has its lines again. A refusal after it
  // ends writes the count before its own line, even without a tick.
  const auto t1 = t0 + 1500ms;
  for (int i = 0; i < 4; ++i) log.refused(nobody, "x", t1);
  log.refused(1000, "again", t1 + 100ms);
  log.refused(1000, "later", t1 + 1s);
  EXPECT_THAT(written.take(), ElementsAre("Connection refused: x", "Connection refused: x", "Connection refused: again",
                                          "Connection refused: 2 more refusals of uid -1 in the last second",
                                          "Connection refused: later"));

  // Before the helper exits: whatever is counted is written, its second over or not.
  log.refused(1000, "later", t1 + 1100ms);
  log.refused(1000, "later", t1 + 1200ms);
  log.flush();
  EXPECT_THAT(written.take(), ElementsAre("Connection refused: later",
                                          "Connection refused: 1 more refusals of uid 1000 in the last second"));
  log.flush();
  log.tick(t1 + 10s);
  EXPECT_THAT(written.take(), IsEmpty());
}

// The checking threads and the accepting loop refuse at once: every refusal is written or
// counted exactly once.
TEST(RefusalLog, ConcurrentRefusalsAreEachWrittenOrCountedOnce) {
  Written written;
  RefusalLog log(written.write());
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        log.refused(static_cast<uid_t>(1000 + t % 3), "flood");
        if (i % 100 == 0) log.tick();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  log.flush();
  const std::regex count(R"(Connection refused: (\d+) more refusals of uid (\d+) in the last second)");
  std::size_t lines = 0;
  std::size_t counted = 0;
  std::size_t countLines = 0;
  for (const auto& line : written.take()) {
    std::smatch match;
    if (std::regex_match(line, match, count)) {
      counted += std::stoul(match[1]);
      ++countLines;
    } else {
      EXPECT_EQ(line, "Connection refused: flood");
      ++lines;
    }
  }
  EXPECT_EQ(lines + counted, std::size_t{kThreads} * kEach);
  EXPECT_GT(countLines, 0u);
}

}  // namespace
}  // namespace helper::daemon
