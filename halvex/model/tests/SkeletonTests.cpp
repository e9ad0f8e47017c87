// The skeleton is built once per process, so every test here does its first read in a child
// process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "halvex/model/Halvex_v2.h"
#include "halvex/model/MetadataClock.h"

namespace {

using halvex::Halvex_v2;
using halvex::MetadataClock;
using halvex::testing::at;

[[noreturn]] void finish(bool ok, const std::string& why) {
  if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

[[noreturn]] void goldenChild() {
  // Half-way between two seconds: the fraction must not reach the text.
  MetadataClock::set([] { return at(500); });
  const Halvex_v2 skeleton = Halvex_v2::default_();
  const std::string compact = skeleton.toJSONString(false).value();
  const std::string pretty = skeleton.toJSONString(true).value();
  if (compact != halvex::testing::readFixture("skeleton.json")) finish(false, "compact:\n" + compact);
  if (pretty != halvex::testing::readFixture("skeleton-pretty.json")) finish(false, "pretty:\n" + pretty);
  finish(skeleton.version == 1 && !skeleton.hardware.fileVaultStatus, "version or fileVaultStatus");
}

TEST(Skeleton, MatchesItsFixturesCompactAndPretty) { EXPECT_EXIT(goldenChild(), ::testing::ExitedWithCode(0), ""); }

[[noreturn]] void eightThreadsChild() {
  // Every reading of the clock is one second later than the one before, so a second build
  // of the skeleton would show in its times.
  static std::atomic<int> ticks{0};
  MetadataClock::set([] { return at(1000 * ticks.fetch_add(1)); });

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = Halvex_v2::default_().toJSONString().value();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    if (s != seen[0]) finish(false, "threads saw different skeletons:\n" + seen[0] + "\n" + s);
  }
  if (ticks.load() != 9) finish(false, "expected nine metadata times, got " + std::to_string(ticks.load()));

  // Later reads return copies of the same value: same times, node by node.
  const Halvex_v2 again = Halvex_v2::default_();
  if (again.toJSONString().value() != seen[0]) finish(false, "a later read differs");
  // Times never decrease in build order: OS version, user, network, OS, memory, battery,
  // hardware, authenticator, root.
  const std::vector<halvex::Date> order = {
      again.os.version.metadata.lastUpdated, again.os.user.metadata.lastUpdated,
      again.os.network->metadata.lastUpdated, again.os.metadata.lastUpdated,
      again.hardware.memory.metadata.lastUpdated, again.hardware.battery.metadata.lastUpdated,
      again.hardware.metadata.lastUpdated, again.authenticator.metadata.lastUpdated,
      again.metadata.lastUpdated};
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] != at(1000 * static_cast<std::int64_t>(i))) finish(false, "metadata " + std::to_string(i));
  }
  finish(true, "");
}

TEST(Skeleton, FirstReadFromEightThreadsBuildsItOnce) { EXPECT_EXIT(eightThreadsChild(), ::testing::ExitedWithCode(0), ""); }

[[noreturn]] void copiesChild() {
  Halvex_v2 first = Halvex_v2::default_();
  first.os.applications.emplace_back("App", true, Halvex_v2::Metadata());
  first.hardware.fileVaultStatus = Halvex_v2::Hardware::FileVaultStatus::off;
  first.metadata.properties["k"] = 1;
  const Halvex_v2 second = Halvex_v2::default_();
  finish(second.os.applications.empty() && !second.hardware.fileVaultStatus && second.metadata.properties.empty(),
         "a change to one copy reached another");
}

TEST(Skeleton, CopiesDoNotShareState) { EXPECT_EXIT(copiesChild(), ::testing::ExitedWithCode(0), ""); }

}  // namespace
