/*
 * Has eight threads use one UserDefaults at once, then opens a second one on the same file, so
 * that the final checks see what reached the disk and not the first store's memory.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ScratchFolder.h"
#include "platform/foundation/UserDefaults.h"

namespace platform::foundation {
namespace {

using UserDefaultsConcurrencyTest = testing::ScratchFolder;

// Eight threads write, overwrite and read one store at once; every last write reaches the file,
// and the file always parses.
TEST_F(UserDefaultsConcurrencyTest, EightThreadsShareOneStore) {
  const auto file = folder_ / "app" / "defaults.json";
  UserDefaults defaults(file);
  constexpr int kThreads = 8;
  constexpr int kWrites = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&defaults, t] {
      // Each thread has a key of its own, so its read after a write is predictable, while "shared"
      // is contested by all eight.
      const std::string key = "key" + std::to_string(t);
      for (int i = 0; i < kWrites; ++i) {
        EXPECT_TRUE(defaults.set(key, std::to_string(i)));
        EXPECT_TRUE(defaults.set("shared", key));
        EXPECT_EQ(defaults.string(key), std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  UserDefaults reopened(file);
  for (int t = 0; t < kThreads; ++t) {
    // The loop's last value is 11.
    EXPECT_EQ(reopened.string("key" + std::to_string(t)), std::to_string(kWrites - 1));
  }
  const auto shared = reopened.string("shared");
  ASSERT_TRUE(shared);
  // Which thread writes last isn't fixed, so just the prefix is checked.
  EXPECT_TRUE(shared->starts_with("key"));
}

}  // namespace
}  // namespace platform::foundation
