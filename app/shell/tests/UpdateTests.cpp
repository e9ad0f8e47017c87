// The updater as the app runs it, against a signed feed over TLS on 127.0.0.1: what the user is
// told for each answer of the feed, the offer, the download's progress, the installer started and
// the app quitting for it; and the retirement notice's "Update" on the same road.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTest>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "FeedServer.h"
#include "QtTestApp.h"
#include "app/services/VersionRetirementReducer.h"
#include "app/services/VersionRetirementView.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/shell/Updates.h"
#include "app/ui/Buttons.h"
#include "app/ui/LocalizedString.h"
#include "platform/foundation/PropertyList.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Keyboard.h"

namespace app::shell {
namespace {

using platform::update::testing::FeedServer;
using platform::update::testing::tarArchive;
using ui::LocalizedString;

// An updater over the test's feed whose background work runs inline and whose main-queue work
// waits until the test turns the queue, as the app's main queue would.
class UpdateFlowTest : public ::testing::Test {
 protected:
  UpdateFlowTest() {
    qtTestApp();
    services.settings = feed.settings();
    services.currentVersion = "1.0.0.1";
    services.displayedVersion = "1.0.0";
    services.inBackground = [](std::function<void()> work) { work(); };
    services.onMain = [this](std::function<void()> work) { mainQueue.push_back(std::move(work)); };
    services.showMessage = [this](const std::string& message) { messages.push_back(message); };
    services.showWindow = [this](UpdateWindow&) { ++windowsShown; };
    services.launch = [this](const std::filesystem::path& bundle) {
      launched.push_back(bundle);
      return platform::update::launchInstaller(bundle);
    };
    services.quit = [this] { ++quits; };
    services.logError = [](const std::string&) {};
    services.openURL = [this](const std::string& url) { opened.push_back(url); };
  }

  void pump() {
    while (!mainQueue.empty()) {
      auto work = std::move(mainQueue.front());
      mainQueue.pop_front();
      work();
    }
    QApplication::processEvents();
  }

  std::shared_ptr<Updater> updater() {
    if (!updater_) updater_ = std::make_shared<Updater>(services);
    return updater_;
  }

  // Publishes `archive` as version <version>.<build>.
  void publish(const std::string& version, const std::string& build, const std::string& archive,
               const std::string& served = {}) {
    feed.serve("/installer.tar", served.empty() ? archive : served);
    feed.serveFeed(FeedServer::feedDocument(version, build, feed.url("/installer.tar"), archive));
  }

  FeedServer feed;
  UpdaterServices services;
  std::deque<std::function<void()>> mainQueue;
  std::vector<std::string> messages;
  std::vector<std::filesystem::path> launched;
  std::vector<std::string> opened;
  int windowsShown = 0;
  int quits = 0;

 private:
  std::shared_ptr<Updater> updater_;
};

// Every answer that ends in a message: nothing is offered, started or quit, and the next check
// can start again.
TEST_F(UpdateFlowTest, EachAnswerGivesItsMessageAndRunsNothing) {
  const std::string good = feed.installerArchive();
  const std::string none = LocalizedString::updateNoneAvailable().text();
  const std::string hash = LocalizedString::updateErrorHash().text();
  const std::string trust = LocalizedString::updateErrorVerifyTrust().text();
  const std::string failedPrefix = LocalizedString::updateExecuteFailed("").text();
  const auto otherKey = platform::codesign::Key::generate().value();
  struct Case {
    std::string name;
    std::function<void()> publish;
    bool accept;  // the offer is accepted (the failure comes with the download)
    std::string message;
    bool prefixOnly = false;
  };
  const std::vector<Case> cases = {
      {"the same version", [&, this] { publish("1.0.0", "1", good); }, false, none},
      {"an older version", [&, this] { publish("0.9.9", "7", good); }, false, none},
      {"an older build of this version", [&, this] { publish("1.0.0", "0", good); }, false, none},
      {"an entry that does not parse", [this] { feed.serveFeed(R"({"version": "9.0.0"})"); }, false, none},
      {"a version text that does not compare", [&, this] { publish("2.0", "1", good); }, false, none},
      {"a feed signed with another key",
       [&, this] {
         feed.serve("/installer.tar", good);
         feed.serveFeed(FeedServer::feedDocument("1.0.1", "2", feed.url("/installer.tar"), good), &otherKey);
       },
       false, trust},
      {"a wrong digest", [&, this] { publish("1.0.1", "2", good, good.substr(1) + "x"); }, true, hash},
      {"an archive with ..",
       [this] { publish("1.0.1", "2", tarArchive({{"Corvane_Installer.app/../../x", '0', "x"}})); }, true,
       hash},
      {"an archive with an outward link",
       [this] {
         publish("1.0.1", "2", tarArchive({{"Corvane_Installer.app", '2', "", "../../.."}}));
       },
       true, hash},
      {"the server is down", [this] { feed.stop(); }, false, failedPrefix, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    windowsShown = 0;
    c.publish();
    auto u = updater();
    u->checkForUpdates();
    pump();
    if (c.accept) {
      ASSERT_NE(u->window(), nullptr);
      u->window()->updateButton().click();
      pump();
    }
    ASSERT_EQ(messages.size(), 1u);
    if (c.prefixOnly) {
      EXPECT_EQ(messages[0].rfind(failedPrefix, 0), 0u) << messages[0];
      EXPECT_GT(messages[0].size(), failedPrefix.size());
    } else {
      EXPECT_EQ(messages[0], c.message);
    }
    EXPECT_EQ(windowsShown, c.accept ? 1 : 0);
    EXPECT_EQ(u->window(), nullptr);
    EXPECT_FALSE(u->busy());
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(quits, 0);
  }
}

TEST_F(UpdateFlowTest, ANewerVersionIsOfferedDownloadedStartedAndTheAppQuits) {
  publish("1.0.1", "2", feed.installerArchive());
  auto u = updater();
  u->checkForUpdates();
  pump();
  ASSERT_NE(u->window(), nullptr);
  UpdateWindow& window = *u->window();
  EXPECT_EQ(window.windowTitle().toStdString(), LocalizedString::updateWindowTitle().text());
  EXPECT_EQ(window.messageLabel().text().toStdString(), "Version 1.0.1 is available. You have version 1.0.0 (1).");
  emit window.releaseNotesLabel().linkActivated("https://corvane.example/notes");
  EXPECT_EQ(opened, std::vector<std::string>{"https://corvane.example/notes"});
  u->checkForUpdates();  // a second check while the offer is open shows the same window
  EXPECT_EQ(windowsShown, 2);

  window.updateButton().click();
  EXPECT_TRUE(window.showsProgress());
  std::vector<int> values;
  while (!mainQueue.empty()) {
    auto work = std::move(mainQueue.front());
    mainQueue.pop_front();
    work();
    if (u->window() != nullptr) values.push_back(u->window()->progressBar().value());
  }
  ASSERT_FALSE(values.empty());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), 1000);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_TRUE(feed.installerRan());
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(messages.empty());
}

// The running app's version as the real channel configuration gives it, against a feed one
// build ahead.
TEST_F(UpdateFlowTest, TheChannelsOwnVersionSeesTheNextBuild) {
  const auto devel = platform::foundation::readPlistDictionary(CORVANE_CONFIG_DIR "/devel.plist");
  const std::string version = std::get<std::string>(devel.at("XCCONFIG_APP_VERSION"));
  const std::string build = std::get<std::string>(devel.at("XCCONFIG_APP_BUILD_NUMBER"));
  services.currentVersion = version + "." + build;
  services.displayedVersion = version;
  publish(version, std::to_string(std::stoi(build) + 1), feed.installerArchive());
  auto u = updater();
  u->checkForUpdates();
  pump();
  ASSERT_NE(u->window(), nullptr);
  EXPECT_TRUE(messages.empty());
  u->window()->laterButton().click();
  pump();
  EXPECT_EQ(u->window(), nullptr);
  EXPECT_FALSE(u->busy());
  EXPECT_TRUE(launched.empty());
}

TEST_F(UpdateFlowTest, WithoutAFeedTheUpdaterSaysWhereUpdatesComeFrom) {
  services.settings.feedURL.clear();
  updater()->checkForUpdates();
  EXPECT_EQ(messages, std::vector<std::string>{std::string(platform::update::kNoFeedText)});
  EXPECT_TRUE(feed.requests.empty());
}

// The retirement notice's "Update" runs the app's update check: the same offer comes up.
TEST_F(UpdateFlowTest, TheRetirementNoticesUpdateTakesTheSameRoad) {
  publish("1.0.1", "2", feed.installerArchive());
  auto u = updater();
  OwnOperationServices own;
  own.checkForUpdate = [u] { u->checkForUpdates(); };
  LegacyEnvironment record = LegacyEnvironment::live();
  record.checkForUpdate = ownOperations(own).checkForUpdate;
  record.logging.logInfo = [](LogCategory, const std::string&) { return architecture::Effect<architecture::Never>::none(); };
  ScopedCurrent current(record);
  services::VersionRetirementView view(services::VersionRetirementStore(
      services::VersionRetirementState{}, services::versionRetirementReducer(), Current()));
  view.updateButton().click();
  pump();
  ASSERT_NE(u->window(), nullptr);
  EXPECT_EQ(windowsShown, 1);
  EXPECT_TRUE(messages.empty());
}

// The offer and the download's progress, in light and dark.
// By keys alone: the window opens with nothing singled out, Tab reaches both buttons with the app's
// ring, Return takes the offer and Escape puts it off; during the download neither key does
// anything.
TEST_F(UpdateFlowTest, TheWindowByKeyboard) {
  const std::string archive(3'400'000, 'x');
  platform::update::FeedEntry entry{"1.0.1", "2", feed.url("/installer.tar"), archive.size(),
                                    platform::update::sha256Hex(archive), "https://corvane.example/notes"};
  UpdateWindow window(entry, "1.0.1", "1.0.0 (1)");
  int updates = 0, laters = 0;
  window.onUpdate = [&] { ++updates; };
  window.onLater = [&] { ++laters; };
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QWindow* handle = window.windowHandle();
  // It opens with the keys on the window and no control singled out.
  EXPECT_EQ(QApplication::focusWidget(), &window);
  EXPECT_EQ(shared::ui::shownFocusRing(), nullptr);

  QTest::keyClick(handle, Qt::Key_Escape);
  EXPECT_EQ(laters, 1);
  QTest::keyClick(handle, Qt::Key_Return);
  EXPECT_EQ(updates, 1);
  std::set<QWidget*> reached;
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(handle, Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    reached.insert(focus);
    // A focused button shows the app's ring around it.
    if (focus == &window.laterButton() || focus == &window.updateButton()) {
      QWidget* ring = shared::ui::shownFocusRing();
      ASSERT_NE(ring, nullptr) << i;
      EXPECT_TRUE(QRect(ring->mapTo(&window, QPoint(0, 0)), ring->size())
                      .contains(QRect(focus->mapTo(&window, QPoint(0, 0)), focus->size())))
          << i;
    }
  }
  EXPECT_TRUE(reached.contains(&window.laterButton()));
  EXPECT_TRUE(reached.contains(&window.updateButton()));
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(laters, 1);

  window.showProgress(1, entry.size);
  window.setFocus();
  QTest::keyClick(handle, Qt::Key_Return);
  QTest::keyClick(handle, Qt::Key_Escape);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(laters, 1);
}

TEST_F(UpdateFlowTest, TheWindowInLightAndDark) {
  const std::string archive(3'400'000, 'x');
  platform::update::FeedEntry entry{"1.0.1", "2", feed.url("/installer.tar"), archive.size(),
                                    platform::update::sha256Hex(archive), "https://corvane.example/notes"};
  for (const bool dark : {false, true}) {
    setDarkPalette(dark);
    for (const bool progress : {false, true}) {
      UpdateWindow window(entry, "1.0.1", "1.0.0 (1)");
      if (progress) window.showProgress(1'250'000, entry.size);
      window.show();
      QApplication::processEvents();
      const QString file = kitScreenshotDir() + (progress ? "/update-progress" : "/update-offer") +
                           (dark ? "-dark.png" : "-light.png");
      EXPECT_TRUE(window.grab().save(file)) << file.toStdString();
      if (progress) {
        EXPECT_EQ(window.statusLabel().text().toStdString(), "Downloading 1.2 MB of 3.4 MB");
        EXPECT_EQ(window.progressBar().value(), 367);
        EXPECT_FALSE(window.updateButton().isVisible());
      }
    }
  }
  setDarkPalette(false);
}

}  // namespace
}  // namespace app::shell
