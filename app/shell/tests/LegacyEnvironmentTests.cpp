/*
 * Exercises the operations of the environment record reached through Current(), mostly over a
 * record whose services are replaced by counters and stored values in Fakes. Operations are
 * effects: reading or building one gives only a label, and the work happens when it is run, after
 * which the tests look at what the fakes recorded. The later tests use the live pasteboard
 * services and the live record, including how scoped replacements nest and how logging behaves
 * during process exit. Tests of timed effects install a virtual main queue before running them.
 */
#include "app/shell/LegacyEnvironment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMimeData>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "FakeRecord.h"
#include "app/credentials/core/LiveCore.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using architecture::Never;
using architecture::Unit;

// Reads in binary so the bytes compare unchanged; a file that cannot be opened gives an empty
// string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Declaration order matters here: the record is built over the fakes, and the guard then makes it
// the one Current() returns. Destruction goes in reverse, so the guard puts the former record back
// before the record and the fakes go.
class LegacyEnvironmentTest : public ::testing::Test {
 protected:
  Fakes fakes;
  LegacyEnvironment record = fakeRecord(fakes);
  ScopedCurrent current{record};
};

TEST_F(LegacyEnvironmentTest, EveryOwnOperationCarriesItsLabel) {
  const auto& c = Current();
  const platform::nexal::AuthenticationPrompt prompt{"Console", {{"Site", "example.org"}}};
  // Operations without arguments are effects already, while the others are called to obtain one.
  // Nothing is run, so even quit and testCrash can be listed. The labels show absent values as nil
  // and URLs in encoded form, for example "a b" as "a%20b".
  const std::vector<std::pair<std::string, std::string>> labels{
      {label(c.pastedValue), "pastedValue: () -> Effect<Optional<String>>"},
      {label(c.clearClipboard), "clearClipboard: () -> Effect<Never>"},
      {label(c.showSuccessToast("Done", StartingPosition::fromTop)), "showSuccessToast: (Done, fromTop) -> Effect<Never>"},
      {label(c.showErrorToast("Oops", StartingPosition::fromBottom, std::nullopt, true)),
       "showErrorToast: (Oops, fromBottom, nil, true) -> Effect<ToastEvent>"},
      {label(c.showErrorToast("Oops", StartingPosition::fromTop, shared::RuntimeError::description("bad"), false)),
       "showErrorToast: (Oops, fromTop, description(\"bad\"), false) -> Effect<ToastEvent>"},
      {label(c.showExternalSuccessToastWithImageURL("https://img.example/a.png", "Added")),
       "showExternalSuccessToastWithImageURL: (https://img.example/a.png, Added) -> Effect<Never>"},
      {label(c.showExternalSuccessToast("Added")), "showExternalSuccessToast: (Added) -> Effect<Never>"},
      {label(c.analyticsTrack(services::Analytics::Event::appOpened())), "analyticsTrack: (appOpened) -> Effect<Never>"},
      {label(c.showExternalSettings), "showExternalSettings: () -> Effect<Never>"},
      {label(c.checkForUpdate), "checkForUpdate: () -> Effect<Never>"},
      {label(c.openURL(QUrl("https://example.org/a b?q=1"))), "openURL: (https://example.org/a%20b?q=1) -> Effect<Never>"},
      {label(c.quit), "quit: () -> Effect<Never>"},
      {label(c.testCrash), "testCrash: () -> Effect<Never>"},
      {label(c.generateUUID), "generateUUID: () -> Effect<String>"},
      {label(c.saveJSON("{}")), "saveJSON: () -> Effect<Optional<URL>>"},
      {label(c.appDelegate), "appDelegate: () -> Effect<AppDelegate>"},
      {label(c.exit), "exit: () -> Effect<Never>"},
      {label(c.delay(1.5)), "delay: () -> Effect<()>"},
      {label(c.showAuthenticationPrompt(prompt)),
       "showAuthenticationPrompt: (AuthenticationPrompt(appName: \"Console\", detailList: [(\"Site\", \"example.org\")])) "
       "-> Effect<AuthEvent>"},
      {label(c.closeAuthenticationPrompt), "closeAuthenticationPrompt: () -> Effect<Never>"},
  };
  for (const auto& [actual, expected] : labels) EXPECT_EQ(actual, expected);
}

TEST_F(LegacyEnvironmentTest, EffectsCompareByTheirLabels) {
  const auto& c = Current();
  EXPECT_EQ(c.showSuccessToast("Done", StartingPosition::fromTop), c.showSuccessToast("Done", StartingPosition::fromTop));
  // A different argument gives a different label, "(Gone, fromTop)" against "(Done, fromTop)", and
  // so an unequal effect.
  EXPECT_FALSE(c.showSuccessToast("Done", StartingPosition::fromTop) == c.showSuccessToast("Gone", StartingPosition::fromTop));
  // delay and saveJSON show no arguments: any two compare equal.
  EXPECT_EQ(c.delay(0), c.delay(30));
  EXPECT_EQ(c.saveJSON("a"), c.saveJSON("b"));
}

TEST_F(LegacyEnvironmentTest, ClipboardUUIDsAndTermination) {
  const auto& c = Current();
  // An empty pasteboard still emits once, with the absent value, so a subscriber gets an answer
  // either way.
  EXPECT_EQ(collect(c.pastedValue), std::vector<std::optional<std::string>>{std::nullopt});
  fakes.pasteboard = "123-456";
  // The same effect gives a new result here because the pasteboard is read at each run, not when
  // the record is built.
  EXPECT_EQ(collect(c.pastedValue), std::vector<std::optional<std::string>>{"123-456"});
  c.clearClipboard.run([](Never) {});
  EXPECT_EQ(fakes.cleared, 1);

  const auto first = collect(c.generateUUID);
  const auto second = collect(c.generateUUID);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The identifier is made when the effect runs, so running one effect twice must give two values.
  EXPECT_NE(first[0], second[0]);
  // 36 characters: upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12.
  ASSERT_EQ(first[0].size(), 36u);
  for (std::size_t i = 0; i < first[0].size(); ++i) {
    const char c = first[0][i];
    // The hyphens follow from the group sizes: 8 digits put the first at index 8, and three groups
    // of 4 put the others at 13, 18 and 23. With 32 digits and 4 hyphens the length is 36.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-') << first[0];
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << first[0];
    }
  }

  c.quit.run([](Never) {});
  c.exit.run([](Never) {});
  // quit and exit both end in the same terminate service, so one run of each counts two.
  EXPECT_EQ(fakes.terminated, 2);
  c.testCrash.run([](Never) {});
  EXPECT_EQ(fakes.crashes, 1);
}

TEST_F(LegacyEnvironmentTest, AppDelegateEmitsTheApplicationsDelegate) {
  // The pointer is only compared as an address and never dereferenced, so any distinct non-null
  // address will do.
  auto* marker = reinterpret_cast<AppDelegate*>(&fakes);
  fakes.delegate = marker;
  EXPECT_EQ(collect(Current().appDelegate), std::vector<AppDelegate*>{marker});
  fakes.delegate = nullptr;
  // A missing delegate ends the process with a message naming AppDelegate. The death test runs the
  // statement in a child process, so this one carries on.
  EXPECT_DEATH(collect(Current().appDelegate), "AppDelegate");
}

TEST_F(LegacyEnvironmentTest, OpeningTheCameraSettingsLogsAndOpensThePrivacyPane) {
  const auto& c = Current();
  // Opening an ordinary URL comes first to show that it logs nothing: the single line found below
  // belongs to the settings operation, whose URL is the second one opened.
  c.openURL(QUrl("https://example.org")).run([](Never) {});
  c.showExternalSettings.run([](Never) {});
  ASSERT_EQ(fakes.opened.size(), 2u);
  EXPECT_EQ(fakes.opened[1].toString().toStdString(), std::string(cameraPrivacySettingsURL));
  const auto lines = fakes.lines->snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Did tap enable camera access button");
  EXPECT_EQ(lines[0].category, LogCategory::ui);
  EXPECT_EQ(lines[0].type, LogType::standard);
  EXPECT_EQ(lines[0].function, "LegacyEnvironment");
  // Only the end of the path is compared, since the folders before it depend on where the sources
  // are built.
  EXPECT_TRUE(lines[0].file.ends_with("LegacyEnvironment.cpp"));
}

TEST_F(LegacyEnvironmentTest, AnalyticsTrackingGoesThroughTheSetUpWithTheEventsProperties) {
  Current().analyticsTrack(services::Analytics::Event::importCompleted(3)).run([](Never) {});
  Current().analyticsTrack(services::Analytics::Event::appOpened()).run([](Never) {});
  // An event's properties follow its name as JSON, and an event without properties is tracked with
  // nil, not with an empty object.
  EXPECT_EQ(fakes.tracked, (std::vector<std::string>{"import.completed {\"num_profiles\":3}", "app.opened nil"}));
}

TEST_F(LegacyEnvironmentTest, SaveJSONWritesAnEscapedPageAndReplacesIt) {
  // The process id keeps test processes running at the same time out of each other's folder;
  // anything left from an earlier run with the same id is removed first.
  const fs::path caches = fs::temp_directory_path() / ("caches-" + std::to_string(::getpid()));
  fs::remove_all(caches);
  // Neither folder exists at this point, so saving has to create both on the way to the page.
  fakes.caches = caches / "nested";
  // The text would close the pre element and start a script if it were inserted as it is. Quotes,
  // the ampersand and angle brackets must come out as entities, while the accented letter and the
  // newline pass through unchanged.
  const std::string hostile = "vol \"A\" & </pre><script>alert(1)</script> é\n";
  const auto saved = collect(Current().saveJSON(hostile));
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_TRUE(saved[0]);
  EXPECT_EQ(saved[0]->toLocalFile().toStdString(), (caches / "nested" / "halvex.html").string());
  const std::string expected =
      "<header>\n"
      "    <meta name='viewport' content='width=device-width, initial-scale=1.0, maximum-scale=1.0, minimum-scale=1.0, "
      "user-scalable=no'>\n"
      "</header>\n"
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "    <meta charset=\"utf-8\">\n"
      "    <title>New Halvex</title>\n"
      "</head>\n"
      "<body>\n"
      "    <pre>vol &quot;A&quot; &amp; &lt;/pre&gt;&lt;script&gt;alert(1)&lt;/script&gt; é\n</pre>\n"
      "</body>\n"
      "</html>";
  EXPECT_EQ(readFile(caches / "nested" / "halvex.html"), expected);

  // A second save replaces the page whole.
  ASSERT_TRUE(collect(Current().saveJSON("second"))[0]);
  // Finding the closing tag right after "second" shows that the longer first text left no
  // remainder behind it.
  EXPECT_NE(readFile(caches / "nested" / "halvex.html").find("<pre>second</pre>"), std::string::npos);

  // No caches folder, or one that cannot be written: the absent value.
  fakes.caches = std::nullopt;
  EXPECT_EQ(collect(Current().saveJSON("x")), std::vector<std::optional<QUrl>>{std::nullopt});
  // A plain file where a folder is needed makes the write fail for every user, whereas permission
  // bits would not stop root.
  std::ofstream(caches / "file") << "not a folder";
  fakes.caches = caches / "file";
  EXPECT_EQ(collect(Current().saveJSON("x")), std::vector<std::optional<QUrl>>{std::nullopt});
  fs::remove_all(caches);
}

TEST_F(LegacyEnvironmentTest, DelayEmitsOnTheMainQueueAfterItsTimeNeverInsideTheRun) {
  auto loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  // The guard must be in place before delay is run, so that the emission lands on the virtual loop
  // and time moves only when the test advances it.
  platform::dispatch::ScopedMainQueue main(loop);
  int now = 0;
  int later = 0;
  Current().delay(0).run([&](Unit) { ++now; });
  // Even a zero delay goes through the queue, so a caller can finish its own work before the
  // callback arrives.
  EXPECT_EQ(now, 0);
  loop->runUntilIdle();
  EXPECT_EQ(now, 1);
  Current().delay(2.0).run([&](Unit) { ++later; });
  // The boundary is tested from both sides: 1999 ms is too early for a delay of 2.0 s, and one
  // more millisecond reaches it.
  loop->advanceBy(std::chrono::milliseconds(1999));
  EXPECT_EQ(later, 0);
  loop->advanceBy(std::chrono::milliseconds(1));
  EXPECT_EQ(later, 1);
}

TEST(LiveServices, ThePasteboardGivesTheFirstItemsPlainText) {
  const auto services = OwnOperationServices::live();
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QStringLiteral("ABC-123"));
  EXPECT_EQ(services.pasteboardText(), std::optional<std::string>("ABC-123"));
  // The clipboard takes ownership of the data in setMimeData, so the test must not delete it.
  auto* image = new QMimeData;
  image->setImageData(QImage(4, 4, QImage::Format_ARGB32));
  clipboard->setMimeData(image);
  // An item holding only an image has no plain text, which is reported as absent and not as an
  // empty string.
  EXPECT_EQ(services.pasteboardText(), std::nullopt);
  clipboard->setText(QStringLiteral("x"));
  services.clearPasteboard();
  EXPECT_EQ(services.pasteboardText(), std::nullopt);
}

TEST(Current, IsBuiltOnceAndAGuardPutsItBack) {
  const LegacyEnvironment* live = &Current();
  // Equal addresses show that the second call returned the same record and did not build another.
  EXPECT_EQ(&Current(), live);
  // The live record's operations carry the same labels as Current's.
  EXPECT_EQ(LegacyEnvironment::live().generateUUID, live->generateUUID);
  Fakes outer;
  Fakes inner;
  {
    ScopedCurrent first(fakeRecord(outer));
    EXPECT_EQ(&Current(), &first.record());
    {
      // Guards nest like scopes: the inner record hides the outer one, and leaving the block
      // brings back the outer record, not the live one. The quit run inside therefore counts on
      // the inner fakes alone.
      ScopedCurrent second(fakeRecord(inner));
      EXPECT_EQ(&Current(), &second.record());
      Current().quit.run([](Never) {});
    }
    EXPECT_EQ(&Current(), &first.record());
  }
  EXPECT_EQ(&Current(), live);
  EXPECT_EQ(inner.terminated, 1);
  EXPECT_EQ(outer.terminated, 0);
}

// The credential core's workers and the global queue's tasks run on while the app exits, and the
// core logs through Current(): a line it logs after the exit's destructors have begun (as a job
// that ends while the app quits does) finds the record whole.
TEST(CurrentDeathTest, TheCoreLogsThroughItWhileTheProgramExits) {
  // This style starts the test program afresh for the child process, so the child does not inherit
  // a Current() that earlier tests have already built; the order of registration below depends on
  // that.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit handlers and static destructors run in reverse order of registration. A crash in the
  // handler would end the child by a signal instead of with code 0 and fail the expectation.
  EXPECT_EXIT(
      {
        // Registered before the record is built, the handler runs after the destructors of what
        // was built later.
        std::atexit([] { credentials::core::nexalLogSink(platform::nexal::LogType::error, "a line while exiting"); });
        (void)Current();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace app::shell
