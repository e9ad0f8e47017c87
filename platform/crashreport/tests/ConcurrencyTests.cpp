/*
 * Runs captures from several threads at once against the real start, capture and close sequence.
 * One test delivers to a local service and compares the ids on both sides; the other sets no dsn
 * and checks that the store stays within its limit. Each test uses its own scratch folder and
 * removes it at the end.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "CrashTestSupport.h"
#include "platform/crashreport/CrashReport.h"

namespace platform::crashreport {
namespace {

using namespace std::chrono_literals;
using testing::filesEndingWith;
using testing::LogCollector;
using testing::ReportService;
namespace fs = std::filesystem;

constexpr int kThreads = 8;
// Eight threads with six events each make 48 captures per run.
constexpr int kPerThread = 6;

// Captures and breadcrumbs from 8 threads while deliveries run on the global queue.
std::vector<std::string> captureFromManyThreads() {
  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        addBreadcrumb(Breadcrumb{.category = "thread " + std::to_string(t)});
        auto id = capture(Event{.message = "event " + std::to_string(i)});
        // In a thread's lambda a failed assertion ends only that thread's work, so fewer ids come
        // back.
        ASSERT_TRUE(id);
        // The lock covers only the list, so the captures themselves still overlap.
        std::lock_guard lock(mutex);
        ids.push_back(*id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return ids;
}

TEST(CrashReportConcurrency, CapturesFromEightThreadsAreEachDeliveredOnce) {
  const fs::path scratch = testing::makeScratchFolder();
  ReportService service;
  Options options;
  options.dsn = service.dsn();
  options.outboxDirectory = scratch / "reports";
  options.handleFatalSignals = false;
  start(options);
  const auto ids = captureFromManyThreads();
  EXPECT_TRUE(flush(10s));
  close();

  const auto received = service.receivedIds();
  // Checks first that ids are unique; the multiset comparison then exposes a lost or repeated
  // delivery while ignoring arrival order.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::multiset<std::string>(received.begin(), received.end()),
            std::multiset<std::string>(ids.begin(), ids.end()));
  EXPECT_TRUE(filesEndingWith(options.outboxDirectory, ".report").empty());
  fs::remove_all(scratch);
}

TEST(CrashReportConcurrency, TheBoundHoldsUnderConcurrentCaptures) {
  const fs::path scratch = testing::makeScratchFolder();
  LogCollector log;
  Options options;
  options.outboxDirectory = scratch / "reports";
  options.maxStoredReports = 10;
  options.handleFatalSignals = false;
  options.log = log.sink();
  start(options);
  const auto ids = captureFromManyThreads();
  close();
  EXPECT_EQ(filesEndingWith(options.outboxDirectory, ".event").size(), 10u);
  // With all 48 captures accepted and 10 kept, 38 drops must be logged, one for each report
  // removed.
  EXPECT_EQ(log.count("Dropped crash report"), ids.size() - 10);
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace platform::crashreport
