// The report operations: the events they build, and a submission through the real crash client
// to a report service on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "CrashTestSupport.h"
#include "app/services/ErrorReportEnvironment.h"
#include "app/shell/CrashReportHook.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"

namespace {

using namespace app::services;
using platform::crashreport::Event;
using platform::crashreport::testing::filesEndingWith;
using platform::crashreport::testing::LogCollector;
using platform::crashreport::testing::makeScratchFolder;
using platform::crashreport::testing::modeOf;
using platform::crashreport::testing::ReportService;
using shared::RuntimeError;
using Info = ErrorReportState::UserInfo;
namespace crash = platform::crashreport;
namespace fs = std::filesystem;

// One table covers both builders, since level and environment are the same for the rows while the
// message and the extras vary. The extras are compared as a whole, so a stray entry fails a row
// just as a missing one does.
TEST(ReportEvents, CarryTheMessageAndExtrasOfTheirKind) {
  struct Row {
    std::string name;
    Event event;
    std::string message;
    crash::Extras extras;
  };
  const std::vector<Row> rows{
      {"a failure with comments: the comments travel only as an extra",
       feedbackEvent(Info{"Ada", "ada@example.com", "It broke twice"}, RuntimeError::description("Disk full"), "devel"),
       "User Feedback: Disk full",
       {{"name", "Ada"}, {"email", "ada@example.com"}, {"message", "It broke twice"}}},
      {"feedback without comments", feedbackEvent(Info{}, std::nullopt, "devel"), "User Feedback: ",
       {{"name", ""}, {"email", ""}, {"message", ""}}},
      {"feedback: the comments are the message", feedbackEvent(Info{std::nullopt, std::nullopt, "Nice"}, std::nullopt, "devel"),
       "User Feedback: Nice", {{"name", ""}, {"email", ""}, {"message", "Nice"}}},
      {"bad UTF-8 is repaired before it is stored",
       feedbackEvent(Info{"A\xff", std::nullopt, "x\xc3"}, std::nullopt, "devel"), "User Feedback: x\xef\xbf\xbd",
       {{"name", "A\xef\xbf\xbd"}, {"email", ""}, {"message", "x\xef\xbf\xbd"}}},
      {"an automatic report with no extras", autoReportEvent(RuntimeError::description("Sign-in failed"), {}, "devel"),
       "Auto submitted: Sign-in failed", {}},
      {"an automatic report's extras are the caller's",
       autoReportEvent(RuntimeError::description("x"), {{"context", "settings"}}, "devel"), "Auto submitted: x",
       {{"context", "settings"}}},
  };
  for (const auto& row : rows) {
    // The expectations below share their lines across rows, so the trace is what tells a failing
    // row from the others.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.event.level, crash::Level::info);
    EXPECT_EQ(row.event.environment, "devel");
    EXPECT_EQ(row.event.message, row.message);
    EXPECT_EQ(row.event.extras, row.extras);
    // dump() throws on a string that is not valid UTF-8, so this also covers the stored texts. In
    // the repair row the lone lead byte C3 has become EF BF BD, the replacement character, before
    // it gets here.
    EXPECT_NO_THROW((void)crash::toJSON(row.event).dump());
  }
}

// The crash client over a private outbox; the main and global queues and the client's delivery
// queue are one virtual loop that the test drives.
class SubmissionTest : public ::testing::Test {
 protected:
  // The client is closed before its outbox is deleted. Restoring the permissions takes an error
  // code because the outbox may not exist; the folder has to be writable again for remove_all to
  // empty it.
  void TearDown() override {
    crash::close();
    std::error_code ignored;
    fs::permissions(outbox, fs::perms::owner_all, ignored);
    fs::remove_all(scratch);
  }

  // May be called again within a test: the new client gets its own DSN but the same outbox, so it
  // finds the reports that an earlier one left there.
  void startClient(std::string dsn) {
    crash::Options options;
    options.dsn = std::move(dsn);
    options.environment = "devel";
    options.outboxDirectory = outbox;
    options.queue = loop;
    options.log = clientLog.sink();
    options.handleFatalSignals = false;
    // The app's own hook: the posture beside the event's extras, the event's entries winning.
    options.beforeSend = [](Event event) {
      // Both sides of the merge are exercised: hostName is in the posture alone and has to be
      // added, while message is in both and has to keep the user's comments.
      return std::optional(app::shell::addHalvexExtra(std::move(event), [] {
        return std::expected<nlohmann::json, halvex::HalvexError>(
            nlohmann::json{{"hostName", "desk-7"}, {"message", "posture's own"}});
      }));
    };
    crash::start(std::move(options));
  }

  // Live operations over the real client's capture. The log goes to appLog through this, so an
  // effect made here must not run after the fixture is gone.
  ErrorReportEnvironment environment() {
    return ErrorReportEnvironment::live(ErrorReportEnvironment::LiveServices{
        .capture = [](Event event) { return crash::capture(std::move(event)); },
        .channel = [] { return std::string("devel"); },
        .logError = [this](const std::string& line) { appLog.push_back(line); },
    });
  }
  // The work hops to the global queue and then to main, both of which are the loop, so running the
  // effect merely queues it and runUntilIdle carries it out. The callback takes Never and so has
  // nothing to receive.
  void run(const architecture::Effect<architecture::Never>& effect) {
    effect.run([](architecture::Never) {});
    loop->runUntilIdle();
  }
  std::vector<std::string> kept() const { return filesEndingWith(outbox, ".report"); }

  // Declaration order matters here: outbox is derived from scratch, and the two scoped queues are
  // built from loop. On destruction they go first, while the loop still exists.
  fs::path scratch = makeScratchFolder();
  fs::path outbox = scratch / "reports";
  std::shared_ptr<platform::dispatch::VirtualTimeLoop> loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedMainQueue main{loop};
  platform::dispatch::ScopedGlobalQueue global{loop};
  LogCollector clientLog;
  std::vector<std::string> appLog;
};

// Reads the descriptions without running anything. The outer line is where outputs arrive and the
// indented one is where the work is done, so submissions leave the main queue free.
TEST_F(SubmissionTest, TheOperationIsReceivedOnMainAndObservedOnGlobal) {
  const auto effect = environment().submit(Info{"Ada", "ada@example.com", "x"}, std::nullopt);
  const auto lines = effect.descriptionLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "▿ receive(on: main, when: immediately)");
  EXPECT_EQ(lines[1], "    ▿ observe(on: global, when: immediately)");
  // A position of 0 means that the line starts with this text. The rendering of the user info is
  // left open, and the next check pins the nil error and the output type.
  EXPECT_EQ(lines[2].find("        ▿ submit: (UserInfo("), 0u) << lines[2];
  EXPECT_NE(lines[2].find(", nil) -> Effect<Never>"), std::string::npos) << lines[2];
  EXPECT_EQ(environment().submitAutoReport(RuntimeError::description("x"), {}).tree().value,
            "receive(on: main, when: immediately)");
}

TEST_F(SubmissionTest, AReportMadeWhileTheServiceIsDownIsDeliveredOnceItIsUp) {
  std::string deadDsn;
  {
    // The block ends this service after its DSN has been read, which leaves the first client with
    // an address where nobody answers.
    ReportService gone;
    deadDsn = gone.dsn();
  }
  startClient(deadDsn);
  run(environment().submit(Info{"Ada", "ada@example.com", "It broke twice"}, RuntimeError::description("Disk full")));
  (void)crash::flush(std::chrono::seconds(2));
  // The failed delivery leaves exactly one file, readable by its owner alone because it holds a
  // name and an address. The app log stays empty: a report that was kept is not a failed
  // submission.
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(modeOf(outbox / kept()[0]), 0600u);
  EXPECT_TRUE(appLog.empty());

  ReportService service;
  startClient(service.dsn());
  EXPECT_TRUE(crash::flush(std::chrono::seconds(5)));
  // Anything the first flush left queued on the loop runs here, and the second flush then waits
  // for whatever that started. After that the received reports can be counted.
  loop->runUntilIdle();
  EXPECT_TRUE(crash::flush(std::chrono::seconds(5)));
  const auto received = service.received();
  // Exactly one, so the kept report is neither lost nor sent twice by the second client.
  ASSERT_EQ(received.size(), 1u);
  const auto body = nlohmann::json::parse(received[0].body);
  EXPECT_EQ(body["extra"]["name"], "Ada");
  EXPECT_EQ(body["extra"]["email"], "ada@example.com");
  EXPECT_EQ(body["extra"]["message"], "It broke twice");
  EXPECT_EQ(body["extra"]["hostName"], "desk-7");
  EXPECT_TRUE(kept().empty());
}

TEST_F(SubmissionTest, AReportTheOutboxCannotKeepLogsOneLineWithoutItsTexts) {
  // A file where the outbox folder should be: nothing can be kept, whoever runs the test.
  std::ofstream(outbox) << "in the way";
  startClient("");
  run(environment().submit(Info{"Ada Lovelace", "ada@example.com", "my secret comment"}, std::nullopt));
  ASSERT_EQ(appLog.size(), 1u);
  std::vector<std::string> lines = appLog;
  // The client's own lines join the app's line, so a user text leaking through either log fails
  // the search below.
  for (const auto& line : clientLog.lines()) lines.push_back(line);
  for (const auto& line : lines) {
    // Fragments rather than full texts: "Ada" also catches "Ada Lovelace", and "secret comment"
    // catches a line that cut off the start of the comments.
    for (const char* secret : {"Ada", "ada@example.com", "secret comment"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
