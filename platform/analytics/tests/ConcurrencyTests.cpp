/*
 * Puts one analytics instance under load from several tracking threads while a separate thread
 * flushes in a loop, then looks for lost or repeated events in what the server recorded. Each
 * event carries a number of its own, which is what makes a repeat visible.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "TestServer.h"
#include "platform/analytics/Analytics.h"

namespace platform::analytics {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Tracking from 8 threads while another thread flushes: every event reaches the service once.
TEST(AnalyticsConcurrency, EventsTrackedFromEightThreadsAreEachSentOnce) {
  std::string pattern = (fs::temp_directory_path() / "analytics-XXXXXX").string();
  const fs::path scratch = ::mkdtemp(pattern.data());
  http::testing::TestServer server;
  server.server().Post("/track", [&](const httplib::Request& request, httplib::Response&) { server.record(request); });

  Settings settings;
  settings.token = "t";
  settings.url = server.url("/track");
  settings.instanceName = "concurrent";
  settings.outboxDirectory = scratch / "analytics";
  settings.flushInterval = std::chrono::seconds(0);  // flushed by hand below
  auto instance = initialize(settings);

  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) instance->flush();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        instance->registerSuperProperties({{"thread", t}});
        // Unique as long as `i` stays below 100: thread 3 sends 300 to 305.
        instance->track("event", Properties{{"n", t * 100 + i}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Set only after the trackers have joined, so flushing overlaps all of the tracking. The flush
  // after the join picks up whatever the loop left.
  done = true;
  flusher.join();
  EXPECT_TRUE(instance->flush());

  std::multiset<std::int64_t> numbers;
  for (const auto& request : server.received()) {
    for (const auto& event : json::parse(request.body)) numbers.insert(event["properties"]["n"].get<std::int64_t>());
  }
  // 8 threads times 6 events. The multiset counts every arrival, the set only distinct numbers;
  // both being 48 rules out a loss hidden by a duplicate.
  EXPECT_EQ(numbers.size(), 48u);
  EXPECT_EQ(std::set<std::int64_t>(numbers.begin(), numbers.end()).size(), 48u);
  resetInstances();
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace platform::analytics
