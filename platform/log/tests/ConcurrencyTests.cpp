#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "platform/log/Log.h"
#include "platform/log/Reader.h"

namespace platform::log {
namespace {

// Lines written from many threads at once, across rotations, each land whole: every line of the
// files parses and none is lost beyond what rotation drops.
TEST(FileSinkConcurrency, LinesFromManyThreadsStayWhole) {
  char pattern[] = "/tmp/corvane-log-threads-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(pattern);
  {
    auto sink = makeFileSink(folder / "app.log", Rotation{1 << 20, 3});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i)
          sink->write(Entry{LogType::info, "com.corvane.app", "other",
                            "thread " + std::to_string(t) + " line " + std::to_string(i) + "\twith\ttabs", "a.cpp",
                            "f", i});
      });
    }
    for (auto& thread : threads) thread.join();
    sink->flush();
  }
  auto records = readLogFiles(folder, Query{{}, "com.corvane"});
  EXPECT_EQ(records.size(), 8u * 200u);
  std::set<std::string> messages;
  for (const auto& record : records) messages.insert(record.message);
  EXPECT_EQ(messages.size(), records.size());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform::log
