#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "CrashTestSupport.h"
#include "platform/crashreport/CrashReport.h"
#include "platform/crashreport/Outbox.h"
#include "platform/crashreport/Redaction.h"
#include "platform/dispatch/VirtualTimeLoop.h"

namespace platform::crashreport {
namespace {

using namespace std::chrono_literals;
using testing::filesEndingWith;
using testing::LogCollector;
using testing::modeOf;
using testing::ReportService;
namespace fs = std::filesystem;
using json = nlohmann::json;

json readJSON(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override { close(); }
  void TearDown() override {
    close();
    std::error_code error;
    fs::remove_all(scratch_, error);
  }

  Options options(std::string dsn) {
    Options o;
    o.dsn = std::move(dsn);
    o.release = "1.2.3 (45)";
    o.environment = "devel";
    o.outboxDirectory = scratch_ / "state" / "catalog" / "reports";
    o.queue = loop_;
    o.log = log_.sink();
    o.handleFatalSignals = false;
    return o;
  }
  std::vector<std::string> outbox() const {
    auto names = filesEndingWith(scratch_ / "state" / "catalog" / "reports", ".report");
    for (auto& n : filesEndingWith(scratch_ / "state" / "catalog" / "reports", ".event")) names.push_back(n);
    return names;
  }
  std::vector<std::string> setAside() const {
    return filesEndingWith(scratch_ / "state" / "catalog" / "reports" / "set-aside", ".report");
  }

  fs::path scratch_ = testing::makeScratchFolder();
  std::shared_ptr<dispatch::VirtualTimeLoop> loop_ = std::make_shared<dispatch::VirtualTimeLoop>();
  LogCollector log_;
  ReportService service_;
};

TEST_F(CrashReportTest, WhatTheServiceAnswersDecidesTheFileFate) {
  enum class Fate { deleted, kept, setAside };
  struct Row {
    std::string name;
    int status;  // 0: nothing listens
    Fate fate;
  };
  const std::vector<Row> rows = {
      {"200", 200, Fate::deleted}, {"202", 202, Fate::deleted},   {"500", 500, Fate::kept},
      {"503", 503, Fate::kept},    {"408", 408, Fate::kept},      {"429", 429, Fate::kept},
      {"refused", 0, Fate::kept},  {"400", 400, Fate::setAside}, {"413", 413, Fate::setAside},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReportService service;
    service.status = row.status;
    const std::string dsn =
        row.status ? service.dsn() : "http://public-key@127.0.0.1:" + std::to_string(http::testing::refusedPort()) + "/42";
    fs::remove_all(scratch_ / "state");
    const std::size_t setAsideLines = log_.count("set aside");
    start(options(dsn));
    const auto id = capture(Event{.level = Level::error, .message = "boom"});
    ASSERT_TRUE(id);
    loop_->runUntilIdle();
    const std::size_t requests = row.status ? 1 : 0;
    ASSERT_EQ(service.receivedIds(), std::vector<std::string>(requests, *id));

    switch (row.fate) {
      case Fate::deleted:
        EXPECT_TRUE(outbox().empty());
        break;
      case Fate::setAside:
        EXPECT_TRUE(outbox().empty());
        EXPECT_EQ(setAside().size(), 1u);
        EXPECT_EQ(log_.count("set aside"), setAsideLines + 1);
        break;
      case Fate::kept: {
        ASSERT_EQ(outbox().size(), 1u);
        // A later start delivers it once, with its own id.
        close();
        service.status = 200;
        start(options(service.dsn()));
        loop_->runUntilIdle();
        EXPECT_EQ(service.receivedIds(), std::vector<std::string>(requests + 1, *id));
        EXPECT_TRUE(outbox().empty());
        close();
        start(options(service.dsn()));
        loop_->runUntilIdle();
        EXPECT_EQ(service.receivedIds().size(), requests + 1) << "sent once only";
        break;
      }
    }
    if (row.fate == Fate::setAside) {
      close();
      start(options(service.dsn()));
      loop_->runUntilIdle();
      EXPECT_EQ(service.receivedIds().size(), 1u) << "a refused report is not offered again";
    }
    close();
  }
}

TEST_F(CrashReportTest, KeptReportsAreRetriedAfterGrowingDelays) {
  service_.status = 500;
  auto o = options(service_.dsn());
  o.firstRetryDelay = 30s;
  o.maxRetryDelay = 30min;
  start(o);
  const auto id = capture(Event{.message = "boom"});
  loop_->runUntilIdle();
  EXPECT_EQ(service_.receivedIds().size(), 1u);
  loop_->advanceBy(29s);
  EXPECT_EQ(service_.receivedIds().size(), 1u);
  loop_->advanceBy(1s);
  EXPECT_EQ(service_.receivedIds().size(), 2u);
  // A capture while waiting joins the retry rather than sending at once.
  const auto second = capture(Event{.message = "again"});
  loop_->runUntilIdle();
  EXPECT_EQ(service_.receivedIds().size(), 2u);
  service_.status = 200;
  loop_->advanceBy(60s);
  EXPECT_EQ(service_.receivedIds(), (std::vector<std::string>{*id, *id, *id, *second}));
  EXPECT_TRUE(outbox().empty());

  // The delays double from the first up to the largest.
  EXPECT_EQ(retryDelay(o, 1), 30s);
  EXPECT_EQ(retryDelay(o, 2), 60s);
  EXPECT_EQ(retryDelay(o, 6), 960s);
  EXPECT_EQ(retryDelay(o, 7), 30min);
  EXPECT_EQ(retryDelay(o, 40), 30min);
}

TEST_F(CrashReportTest, BeforeSendRunsOnceOffTheCapturingThreadAndItsResultIsWhatIsSent) {
  std::atomic<int> calls{0};
  std::thread::id hookThread;
  auto o = options(service_.dsn());
  o.beforeSend = [&](Event event) -> std::optional<Event> {
    ++calls;
    hookThread = std::this_thread::get_id();
    event.extras.emplace("os", json{{"name", "Debian"}});
    event.extras.emplace("message", "from the hook");  // the caller's entry is kept
    return event;
  };
  service_.status = 503;
  start(o);
  std::thread capturer([] { capture(Event{.level = Level::info, .message = "User Feedback: ", .extras = {{"message", "it broke"}}}); });
  capturer.join();
  EXPECT_EQ(calls.load(), 0) << "capture returns before the hook runs";
  EXPECT_EQ(filesEndingWith(o.outboxDirectory, ".event").size(), 1u);

  loop_->runUntilIdle();  // the loop runs on this thread, the capture ran on another
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(hookThread, std::this_thread::get_id());
  service_.status = 200;
  loop_->advanceBy(o.firstRetryDelay);
  EXPECT_EQ(calls.load(), 1) << "a retry sends the stored result";
  const auto received = service_.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].body, received[1].body);
  const json sent = json::parse(received[1].body);
  EXPECT_EQ(sent["extra"], (json{{"message", "it broke"}, {"os", {{"name", "Debian"}}}}));
  EXPECT_EQ(sent["message"]["formatted"], "User Feedback: ");
  EXPECT_EQ(sent["environment"], "devel");
  EXPECT_EQ(sent["release"], "1.2.3 (45)");
  EXPECT_EQ(received[1].headers.find("X-Report-Auth")->second, "Report version=1, key=public-key");
}

TEST_F(CrashReportTest, OneProgramSendsAtATimeFromASharedOutbox) {
  auto o = options(service_.dsn());
  start(o);
  // Another program sharing the folder is sending: this one leaves the files to it.
  const int other = ::open((o.outboxDirectory / ".deliver.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  const auto id = capture(Event{.message = "shared"});
  loop_->runUntilIdle();
  EXPECT_FALSE(flush(1s));
  EXPECT_TRUE(service_.received().empty());
  ::close(other);
  EXPECT_TRUE(flush(5s));
  EXPECT_EQ(service_.receivedIds(), std::vector<std::string>{*id});
}

TEST_F(CrashReportTest, WithoutADsnNothingLeavesAndTheOutboxKeepsTheNewest) {
  auto o = options("");
  o.maxStoredReports = 3;
  start(o);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(*capture(Event{.message = "event " + std::to_string(i)}));
  EXPECT_EQ(loop_->pendingCount(), 0u) << "no delivery is scheduled";
  EXPECT_FALSE(flush(100ms));

  const auto kept = outbox();
  ASSERT_EQ(kept.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(kept[i].find(ids[i + 2]), std::string::npos);
  EXPECT_EQ(log_.count("Dropped crash report " + ids[0]), 1u);
  EXPECT_EQ(log_.count("Dropped crash report " + ids[1]), 1u);
  EXPECT_TRUE(service_.received().empty());

  EXPECT_EQ(modeOf(o.outboxDirectory), 0700u);
  EXPECT_EQ(modeOf(o.outboxDirectory.parent_path()), 0700u);
  EXPECT_EQ(modeOf(o.outboxDirectory / kept[0]), 0600u);
}

TEST_F(CrashReportTest, BreadcrumbsAreKeptFromTheFirstOneAndTravelWithEvents) {
  addBreadcrumb(Breadcrumb{.level = Level::info,
                           .category = "analytics",
                           .data = {{"file", "Setup.cpp"}, {"function", "SetupEnvironment"}, {"line", 42}, {"message", "hi"}}});
  EXPECT_FALSE(capture(Event{.message = "before start"})) << "nothing is kept before the client starts";
  start(options(""));
  const auto id = capture(Event{.message = "after start"});
  ASSERT_TRUE(id);
  const json stored = readJSON(options("").outboxDirectory / outbox().at(0));
  const auto& crumbs = stored["breadcrumbs"]["values"];
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back()["category"], "analytics");
  EXPECT_EQ(crumbs.back()["level"], "info");
  EXPECT_TRUE(crumbs.back()["data"]["line"].is_number_integer());

  auto o = options("");
  o.maxBreadcrumbs = 3;
  start(o);
  for (int i = 0; i < 5; ++i) addBreadcrumb(Breadcrumb{.message = std::to_string(i)});
  const auto kept = breadcrumbs();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().message, "2");
  EXPECT_EQ(kept.back().message, "4");
}

// A stored report holds a keyed tag in place of each known handle and no profile name, in its
// message, extras and breadcrumbs; the tag is the installation's (the same from its key file on
// the next start) and a word that merely contains a handle is left alone.
TEST_F(CrashReportTest, ReportsCarryTagsInPlaceOfProfiles) {
  const fs::path keyFile = scratch_ / "report-tag.key";
  setTagKeyFile(keyFile);
  rememberProfile("3f9c2a7e51d04b86", "Acme Bank Work");
  rememberProfile("me", "Me");
  const std::string tag = profileTag("3f9c2a7e51d04b86");
  EXPECT_TRUE(tag.starts_with("profile-"));
  EXPECT_EQ(tag.size(), 8u + 16u);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  setTagKeyFile(keyFile);
  EXPECT_EQ(profileTag("3f9c2a7e51d04b86"), tag);
  EXPECT_NE(profileTag("me"), tag);

  start(options(""));
  addBreadcrumb(Breadcrumb{.message = "Registration with profile: 3f9c2a7e51d04b86",
                           .data = {{"message", "Profile(handle: \"3f9c2a7e51d04b86\", name: \"Acme Bank Work\")"}}});
  ASSERT_TRUE(capture(Event{.message = "sign-in as me failed for Acme Bank Work",
                            .extras = {{"flow_type", "localhost"}, {"list", json::array({"me", "a message for me"})}}}));
  const std::string stored = readJSON(options("").outboxDirectory / outbox().at(0)).dump();
  for (const std::string secret : {"3f9c2a7e51d04b86", "Acme Bank", "\"me\"", " me "}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " in " << stored;
  }
  EXPECT_NE(stored.find("Registration with profile: " + tag), std::string::npos) << stored;
  EXPECT_NE(stored.find("a message for " + profileTag("me")), std::string::npos) << stored;
  EXPECT_NE(stored.find("<profile>"), std::string::npos) << stored;

  // A key file that others may read is not used.
  resetRedaction();
  const fs::path shared = scratch_ / "shared.key";
  { std::ofstream(shared) << std::string(32, 'k'); }
  ::chmod(shared.c_str(), 0644);
  setTagKeyFile(shared);
  const std::string first = profileTag("x");
  setTagKeyFile(shared);
  EXPECT_NE(profileTag("x"), first);
  resetRedaction();
}

TEST(CrashReportEvent, JSONFormReadsBackWhole) {
  Event event{.eventId = "0123456789abcdef0123456789abcdef",
              .level = Level::warning,
              .message = "Auto submitted: disk full",
              .environment = "staging",
              .release = "2.0",
              .extras = {{"posture", {{"os", {1, 2, 3}}}}, {"name", ""}},
              .tags = {{"kind", "auto"}},
              .user = User{"u1", "a@example.com", "ada"},
              .exception = Exception{"SIGBUS", "Fatal signal 7 (SIGBUS)"},
              .breadcrumbs = {Breadcrumb{Level::debug, "ui", "", "", {{"line", 7}},
                                         Timestamp(std::chrono::milliseconds(1'609'855'402'123))}},
              .timestamp = Timestamp(std::chrono::milliseconds(1'609'855'402'456))};
  EXPECT_EQ(eventFromJSON(toJSON(event)), event);
  EXPECT_EQ(eventFromJSON(json::array()), std::nullopt);
  EXPECT_EQ(eventFromJSON(json{{"level", "info"}}), std::nullopt) << "an event needs its id";
}

TEST(CrashReportDsn, Endpoints) {
  struct Row {
    std::string dsn;
    std::optional<std::string> url;
  };
  const std::vector<Row> rows = {
      {"https://abc@reports.example.com/42", "https://reports.example.com/api/42/store/"},
      {"https://abc:secret@reports.example.com:8443/base/7/", "https://reports.example.com:8443/base/api/7/store/"},
      {"http://abc@127.0.0.1:9000/1", "http://127.0.0.1:9000/api/1/store/"},
      {"", std::nullopt},
      {"https://reports.example.com/42", std::nullopt},
      {"ftp://abc@reports.example.com/42", std::nullopt},
      {"https://abc@reports.example.com", std::nullopt},
      {"https://abc@reports.example.com/", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto endpoint = endpointFor(row.dsn);
    EXPECT_EQ(endpoint ? std::optional(endpoint->url) : std::nullopt, row.url) << row.dsn;
  }
  EXPECT_EQ(endpointFor("https://abc:secret@h/1")->auth.value, "Report version=1, key=abc");
}

// A fatal signal in one run leaves a marker; the next start turns it into a crash event, which is
// delivered with the id the marker gave it.
TEST_F(CrashReportTest, FatalSignalLeavesAMarkerThatTheNextStartReports) {
  auto o = options("");
  o.handleFatalSignals = true;
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A sanitizer's own handler would report the signal at length first; the child goes without.
    std::signal(SIGSEGV, SIG_DFL);
    start(o);
    testCrash();  // flushes, then raises
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV) << "the handler lets the signal take its course";
  const fs::path marker = o.outboxDirectory / "crash.marker";
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(modeOf(marker), 0600u);
  const std::string markerId = readJSON(marker).at("event_id");

  start(options(service_.dsn()));
  EXPECT_FALSE(fs::exists(marker));
  loop_->runUntilIdle();
  const auto received = service_.received();
  ASSERT_EQ(received.size(), 1u);
  const json sent = json::parse(received[0].body);
  EXPECT_EQ(sent["event_id"], markerId);
  EXPECT_EQ(sent["level"], "fatal");
  EXPECT_EQ(sent["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ(sent["message"]["formatted"], "Fatal signal 11 (SIGSEGV)");
  EXPECT_EQ(sent["release"], "1.2.3 (45)");
  EXPECT_TRUE(outbox().empty());
}

TEST_F(CrashReportTest, UnreadableMarkerIsSetAsideNotLost) {
  auto o = options("");
  fs::create_directories(o.outboxDirectory);
  std::ofstream(o.outboxDirectory / "crash.marker") << "{\"event_id\":\"ab\",\"sig";
  start(o);
  EXPECT_FALSE(fs::exists(o.outboxDirectory / "crash.marker"));
  EXPECT_TRUE(fs::exists(o.outboxDirectory / "set-aside" / "crash.marker"));
  EXPECT_TRUE(outbox().empty());
}

// FIFOs put in the outbox as a report, an event and the crash marker: none holds up the start or
// the delivery pass, each is set aside, and the real report behind them is delivered.
TEST_F(CrashReportTest, FifosInTheOutboxAreSetAsideWithoutHoldingUpDelivery) {
  auto o = options(service_.dsn());
  ASSERT_EQ(outbox::makePrivateDirectory(o.outboxDirectory), std::nullopt);
  const std::vector<std::string> planted = {"00000000000000000001-fifo.report", "00000000000000000002-fifo.event",
                                            "crash.marker"};
  for (const auto& name : planted) ASSERT_EQ(::mkfifo((o.outboxDirectory / name).c_str(), 0600), 0);

  auto run = std::async(std::launch::async, [&] {
    start(o);
    const auto id = capture(Event{.message = "behind the FIFOs"});
    return std::pair(id, flush(5s));
  });
  if (run.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "a FIFO held up the outbox";
    for (const auto& name : planted) {
      const int writer = ::open((o.outboxDirectory / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  const auto [id, flushed] = run.get();
  EXPECT_TRUE(flushed);
  ASSERT_TRUE(id);
  EXPECT_EQ(service_.receivedIds(), std::vector<std::string>{*id});
  for (const auto& name : planted) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(o.outboxDirectory / name))) << name;
    EXPECT_TRUE(fs::is_fifo(o.outboxDirectory / "set-aside" / name)) << name;
  }
  EXPECT_TRUE(outbox().empty());
}

}  // namespace
}  // namespace platform::crashreport
