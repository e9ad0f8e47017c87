/*
 * Exercises the analytics client end to end: tracked events become files in an outbox directory,
 * and a flush, called by hand or driven by virtual time, posts them to a local HTTP server whose
 * status the test picks. The fixture owns the scratch directory, the server, the loop and the
 * captured log lines, and `settings` ties an instance to all of them. Tests then compare what the
 * server recorded, what is still queued and what lies on disk. Instances are registered
 * process-wide, so tests call `resetInstances` before they delete an outbox and start over.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include "TestServer.h"
#include "platform/analytics/Analytics.h"
#include "platform/dispatch/VirtualTimeLoop.h"

namespace platform::analytics {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

class AnalyticsTest : public ::testing::Test {
 protected:
  AnalyticsTest() {
    // `mkdtemp` replaces the trailing XXXXXX in place, so the pattern has to be a writable string.
    // Each test thereby gets a directory of its own.
    std::string pattern = (fs::temp_directory_path() / "analytics-XXXXXX").string();
    scratch_ = ::mkdtemp(pattern.data());
    // The request is recorded whatever status is answered, so a refused delivery also counts in
    // `receivedEvents`. The handler runs on a server thread, which is why `status_` is atomic.
    server_.server().Post("/track", [this](const httplib::Request& request, httplib::Response& response) {
      server_.record(request);
      response.status = status_.load();
    });
  }
  ~AnalyticsTest() override {
    // Instances go first: their log callback captures `this`, and their outbox lies under the
    // directory deleted next. The `error_code` overload keeps a failed removal from throwing out
    // of a destructor.
    resetInstances();
    std::error_code error;
    fs::remove_all(scratch_, error);
  }

  Settings settings(std::string token, bool withURL = true) {
    Settings s;
    s.token = std::move(token);
    s.url = withURL ? server_.url("/track") : "";
    s.instanceName = "instance-1";
    s.outboxDirectory = scratch_ / "analytics";
    // Timed work runs only when the test advances this loop, so no test waits for real time.
    s.queue = loop_;
    // Small enough that three events already need two requests.
    s.batchSize = 2;
    s.log = [this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      log_.emplace_back(line);
    };
    return s;
  }

  // Every event received, in order, over all batches.
  std::vector<json> receivedEvents() const {
    std::vector<json> events;
    for (const auto& request : server_.received()) {
      // A request body is one JSON array holding a whole batch; the arrays are flattened here, so
      // a test can index events without knowing how they were split.
      for (auto& event : json::parse(request.body)) events.push_back(std::move(event));
    }
    return events;
  }

  fs::path scratch_;
  http::testing::TestServer server_;
  std::atomic<int> status_{200};
  std::shared_ptr<dispatch::VirtualTimeLoop> loop_ = std::make_shared<dispatch::VirtualTimeLoop>();
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(AnalyticsTest, QueuedEventsGoOutInJSONBatchesEveryFlushInterval) {
  auto instance = initialize(settings("project-token"));
  instance->identify("app-instance-7");
  // Merged into the properties of events tracked afterwards. `platform` is among them so that the
  // third event can override it.
  instance->registerSuperProperties(
      {{"environment", "devel"}, {"version", "1.2"}, {"platform", "mac"}, {"os_version", "12.11.0"}});
  instance->track("app.opened");
  instance->track("url.handling.initiated", Properties{{"flow_type", "copy"}});
  instance->track("import.completed", Properties{{"num_profiles", 3}, {"platform", "override"}});
  EXPECT_TRUE(server_.received().empty()) << "tracking only queues";
  EXPECT_EQ(instance->queuedEvents().size(), 3u);

  // `settings` leaves the flush interval at its default. Nothing may go out after 59 seconds, and
  // the one second that follows completes the 60.
  loop_->advanceBy(59s);
  EXPECT_TRUE(server_.received().empty());
  loop_->advanceBy(1s);
  const auto requests = server_.received();
  ASSERT_EQ(requests.size(), 2u) << "a batch of two, then one";
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");

  const auto events = receivedEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "app.opened");
  EXPECT_EQ(events[1]["event"], "url.handling.initiated");
  EXPECT_EQ(events[2]["event"], "import.completed");
  const auto& first = events[0]["properties"];
  EXPECT_EQ(first["token"], "project-token");
  EXPECT_EQ(first["distinct_id"], "app-instance-7");
  EXPECT_EQ(first["environment"], "devel");
  EXPECT_EQ(first["os_version"], "12.11.0");
  EXPECT_FALSE(first.contains("flow_type"));
  EXPECT_EQ(events[1]["properties"]["flow_type"], "copy");
  EXPECT_EQ(events[2]["properties"]["num_profiles"], 3);
  EXPECT_EQ(events[2]["properties"]["platform"], "override") << "the event's own property wins";
  EXPECT_NE(events[0]["properties"]["$insert_id"], events[1]["properties"]["$insert_id"]);
  EXPECT_TRUE(instance->queuedEvents().empty());

  // The next tick finds nothing to send.
  loop_->advanceBy(60s);
  EXPECT_EQ(server_.received().size(), 2u);
}

TEST_F(AnalyticsTest, FailedDeliveriesKeepEventsUntilTheServiceTakesThem) {
  struct Row {
    int status;
    bool kept;
  };
  // Server errors, 408 and 429 may pass, so the event is kept for another try. A 400 would only be
  // repeated, so the event leaves the queue.
  for (const Row row : {Row{500, true}, Row{503, true}, Row{408, true}, Row{429, true}, Row{400, false}}) {
    SCOPED_TRACE(row.status);
    // Each row starts with an empty outbox, but the server's record keeps growing over the rows;
    // `before` is the baseline for this one.
    resetInstances();
    fs::remove_all(scratch_ / "analytics");
    const auto before = receivedEvents().size();
    auto instance = initialize(settings("t"));
    instance->track("app.closed");
    status_ = row.status;
    // The result tells whether the queue was dealt with, not whether the service accepted: a 400
    // gives true because nothing is left to retry.
    EXPECT_EQ(instance->flush(), !row.kept);
    EXPECT_EQ(instance->queuedEvents().size(), row.kept ? 1u : 0u);
    // A kept event is posted a second time now, giving `before + 2`. After a 400 the queue is
    // empty, the flush still succeeds and the count stays at `before + 1`.
    status_ = 200;
    EXPECT_TRUE(instance->flush());
    // Sent again only when it was kept; set aside otherwise.
    EXPECT_EQ(receivedEvents().size(), before + (row.kept ? 2 : 1));
    EXPECT_EQ(fs::exists(scratch_ / "analytics" / "set-aside"), !row.kept);
  }
}

TEST_F(AnalyticsTest, EventsLeftByAnEarlierRunGoOutWithTheNextFlush) {
  {
    auto s = settings("t");
    // Nothing listens on this port, so the delivery fails without any HTTP status; that must keep
    // the event just as a 500 does.
    s.url = "http://127.0.0.1:" + std::to_string(http::testing::refusedPort()) + "/track";
    auto earlier = initialize(s);
    earlier->track("app.process.started");
    EXPECT_FALSE(earlier->flush());
    // Ends the first run. From here on only the outbox directory carries the event over.
    resetInstances();
  }
  // Event files are not synced: a crash of the system can leave one empty. It is set aside and
  // the others still go out.
  { std::ofstream(scratch_ / "analytics" / "0-left-empty.json"); }
  auto s = settings("t");
  // Another name shows that waiting events are found through the directory, whichever instance
  // wrote them.
  s.instanceName = "instance-2";
  auto later = initialize(s);
  EXPECT_TRUE(later->flush());
  const auto events = receivedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "app.process.started");
  EXPECT_TRUE(fs::exists(scratch_ / "analytics" / "set-aside" / "0-left-empty.json"));
  EXPECT_FALSE(fs::exists(scratch_ / "analytics" / "0-left-empty.json"));
}

TEST_F(AnalyticsTest, WithoutTokenOrURLNothingIsSentAndTheQueueStaysBounded) {
  // Each round leaves out one of the two: the first has a token but no URL, the second a URL but
  // no token.
  for (const bool withURL : {false, true}) {
    resetInstances();
    fs::remove_all(scratch_ / "analytics");
    auto s = settings(withURL ? "" : "token", withURL);
    s.maxQueuedEvents = 3;
    auto instance = initialize(s);
    for (int i = 0; i < 5; ++i) instance->track("event." + std::to_string(i));
    EXPECT_FALSE(instance->flush());
    // Two default flush intervals pass, so the timed flush is covered as well as the one by hand.
    loop_->advanceBy(120s);
    const auto queued = instance->queuedEvents();
    // Five events against a limit of three: event.0 and event.1 are dropped, and event.2 to
    // event.4 stay in order.
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued.front()["event"], "event.2");
    EXPECT_EQ(queued.back()["event"], "event.4");
  }
  EXPECT_TRUE(server_.received().empty());
  std::lock_guard lock(logMutex_);
  // `log_` collects over both rounds, and each round drops event.0 once.
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                          [](const std::string& l) { return l.starts_with("Dropped analytics event event.0"); }),
            2);

  struct stat info {};
  ::stat((scratch_ / "analytics").c_str(), &info);
  // The mask leaves only the permission bits: the owner has full access to the outbox, group and
  // others none.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A full queue drops its oldest event with a line that names it: an event this run wrote is
// named from memory (its file is not read again: one rewritten since still shows the tracked
// name), one that an earlier run left is named from its file.
TEST_F(AnalyticsTest, DroppedEventsAreNamedFromMemoryOrFromAnEarlierRunsFile) {
  auto s = settings("");
  s.maxQueuedEvents = 2;
  fs::create_directories(s.outboxDirectory);
  // The low number puts this file first in name order, which makes it the oldest event in the
  // queue.
  std::ofstream(s.outboxDirectory / "00000000000000000001-earlier.json") << R"({"event":"left.before"})";
  auto instance = initialize(s);
  instance->track("first");
  instance->track("second");  // drops the earlier run's event
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(s.outboxDirectory)) files.push_back(item.path());
  // A directory is listed in no particular order. Sorting by name brings the file of "first" to
  // the front, since the earlier run's file is already gone.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  // If the name were read back from disk when the event is dropped, the log would say "rewritten".
  std::ofstream(files.front(), std::ios::trunc) << R"({"event":"rewritten"})";
  instance->track("third");  // drops "first"
  std::lock_guard lock(logMutex_);
  const std::vector<std::string> expected = {"Dropped analytics event left.before: the queue keeps at most 2 events",
                                             "Dropped analytics event first: the queue keeps at most 2 events"};
  // Comparing the whole log also shows that nothing else was logged.
  EXPECT_EQ(log_, expected);
}

TEST_F(AnalyticsTest, InstancesByNameAndTheMainOne) {
  EXPECT_EQ(mainInstance(), nullptr);
  auto s = settings("t");
  auto first = initialize(s);
  s.instanceName = "instance-2";
  auto second = initialize(s);
  // The instance initialized last is the main one, while the first stays reachable by its name.
  EXPECT_EQ(mainInstance(), second);
  EXPECT_EQ(instance("instance-1"), first);
  EXPECT_EQ(instance("instance-3"), nullptr);

  second->optOutTracking();
  second->track("ignored");
  // An event tracked while opted out is discarded, not held in the queue.
  EXPECT_TRUE(second->queuedEvents().empty());
  second->optInTracking();
  s.optOutTrackingByDefault = true;
  s.instanceName = "opted-out";
  EXPECT_TRUE(initialize(s)->hasOptedOutTracking());
}

TEST(AnalyticsValue, JSONFormOfEveryKind) {
  // The less obvious rows: the unsigned value is 2^64 - 1, too large for a signed 64-bit integer;
  // NaN has no JSON form and becomes null; the date falls 50602 seconds into its UTC day, which is
  // 14:03:22, written without a zone.
  const Properties properties = {
      {"null", nullptr},
      {"bool", true},
      {"int", -3},
      {"unsigned", 18446744073709551615ull},
      {"double", 0.5},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"text", "héllo"},
      {"date", Date(std::chrono::seconds(1609855402))},
      {"url", URL{"https://example.com/a?b=c"}},
      {"list", List{1, "two", List{}}},
      {"map", Properties{{"inner", 1}}},
  };
  // Both sides are compared as JSON values, so key order and spacing don't matter.
  EXPECT_EQ(toJSON(properties), json::parse(R"({
    "null": null, "bool": true, "int": -3, "unsigned": 18446744073709551615, "double": 0.5,
    "nan": null, "text": "héllo", "date": "2021-01-05T14:03:22", "url": "https://example.com/a?b=c",
    "list": [1, "two", []], "map": {"inner": 1}})"));
}

}  // namespace
}  // namespace platform::analytics
