// The updater as the app runs it, against a signed feed over TLS on 127.0.0.1: what the user is
// told for each answer of the feed, the offer, the download's progress, the installer started and
// the app quitting for it; and the retirement notice's "Update" on the same road.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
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

void PrintTo(const UpdateMessage& message, std::ostream* out) {
  *out << (message.icon == UpdateMessage::Icon::warning ? "warning " : "information ") << '"' << message.text << '"';
}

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
    services.showMessage = [this](const UpdateMessage& message) { messages.push_back(message); };
    services.showWindow = [this](UpdateWindow&) { ++windowsShown; };
    services.launch = [this](const std::filesystem::path& bundle) {
      launched.push_back(bundle);
      return platform::update::launchInstaller(bundle);
    };
    services.quit = [this] { ++quits; };
    services.logError = [this](const std::string& line) { logged.push_back(line); };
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
  std::vector<UpdateMessage> messages;
  std::vector<std::string> logged;
  std::vector<std::filesystem::path> launched;
  std::vector<std::string> opened;
  int windowsShown = 0;
  int quits = 0;

 private:
  std::shared_ptr<Updater> updater_;
};

// Every answer that ends in a message: nothing is offered, started or quit, and the next check
// can start again. A failure warns, in the catalogue's words; its detail goes to the log.
TEST_F(UpdateFlowTest, EachAnswerGivesItsMessageAndRunsNothing) {
  const std::string good = feed.installerArchive();
  using Icon = UpdateMessage::Icon;
  const UpdateMessage none{LocalizedString::updateNoneAvailable().text(), Icon::information};
  const UpdateMessage hash{LocalizedString::updateErrorHash().text(), Icon::warning};
  const UpdateMessage trust{LocalizedString::updateErrorVerifyTrust().text(), Icon::warning};
  const UpdateMessage network{LocalizedString::coreErrorNetworkCommunication().text(), Icon::warning};
  const auto otherKey = platform::codesign::Key::generate().value();
  struct Case {
    std::string name;
    std::function<void()> publish;
    bool accept;  // the offer is accepted (the failure comes with the download)
    UpdateMessage message;
    std::string logged = {};  // a part of the failure's log line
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
       false, trust, "Update failed: "},
      {"a wrong digest", [&, this] { publish("1.0.1", "2", good, good.substr(1) + "x"); }, true, hash,
       "Update failed: "},
      {"an archive with ..",
       [this] { publish("1.0.1", "2", tarArchive({{"Corvane_Installer.app/../../x", '0', "x"}})); }, true,
       hash, "Update failed: "},
      {"an archive with an outward link",
       [this] {
         publish("1.0.1", "2", tarArchive({{"Corvane_Installer.app", '2', "", "../../.."}}));
       },
       true, hash, "Update failed: "},
      // Nothing was being installed: the network text, and the HTTP library's own words in the log.
      {"the server is down", [this] { feed.stop(); }, false, network, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    logged.clear();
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
    EXPECT_EQ(messages, std::vector<UpdateMessage>{c.message});
    if (c.logged.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find(c.logged), std::string::npos) << logged[0];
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
  window.releaseNotesButton().click();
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
  EXPECT_EQ(messages, std::vector<UpdateMessage>{{std::string(platform::update::kNoFeedText)}});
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

// By keys alone, on the offer as the updater opens it: the focus starts on "Update"; Tab goes round
// the link, "Remind Me Later" and "Update" one stop each (Shift+Tab back), with the app's ring
// around the control; Return opens the notes from the link, puts the offer off from "Remind Me
// Later" and updates from "Update"; Escape puts the offer off from anywhere.
TEST_F(UpdateFlowTest, TheOfferByKeyboard) {
  publish("1.0.1", "2", feed.installerArchive());
  services.showWindow = UpdaterServices::live().showWindow;
  auto u = updater();
  auto offer = [&]() -> UpdateWindow& {
    u->checkForUpdates();
    pump();
    EXPECT_NE(u->window(), nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowActive(u->window()));
    return *u->window();
  };
  auto ringsAround = [](QWidget& control) {
    QWidget* ring = shared::ui::shownFocusRing();
    if (ring == nullptr || QApplication::focusWidget() != &control) return false;
    QWidget* window = control.window();
    return QRect(ring->mapTo(window, QPoint(0, 0)), ring->size())
        .contains(QRect(control.mapTo(window, QPoint(0, 0)), control.size()));
  };

  UpdateWindow& first = offer();
  QWindow* handle = first.windowHandle();
  QWidget* link = &first.releaseNotesButton();
  QWidget* later = &first.laterButton();
  QWidget* update = &first.updateButton();
  EXPECT_TRUE(ringsAround(*update));
  const struct {
    Qt::KeyboardModifiers modifiers;
    QWidget* reached;
  } walk[] = {{Qt::NoModifier, link},        {Qt::NoModifier, later},       {Qt::NoModifier, update},
              {Qt::ShiftModifier, later},    {Qt::ShiftModifier, link},     {Qt::ShiftModifier, update},
              {Qt::NoModifier, link}};
  for (std::size_t i = 0; i < std::size(walk); ++i) {
    QTest::keyClick(handle, Qt::Key_Tab, walk[i].modifiers);
    EXPECT_TRUE(ringsAround(*walk[i].reached)) << "step " << i << " at " << QApplication::focusWidget();
  }
  // On the link: Return opens the notes and the offer stays; Escape puts it off.
  QTest::keyClick(handle, Qt::Key_Return);
  EXPECT_EQ(opened, std::vector<std::string>{"https://corvane.example/notes"});
  ASSERT_EQ(u->window(), &first);
  EXPECT_FALSE(first.showsProgress());
  QTest::keyClick(handle, Qt::Key_Escape);
  EXPECT_EQ(u->window(), nullptr);
  EXPECT_FALSE(u->busy());

  // Return on "Remind Me Later" puts the offer off too.
  UpdateWindow& second = offer();
  QTest::keyClick(second.windowHandle(), Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_EQ(QApplication::focusWidget(), &second.laterButton());
  QTest::keyClick(second.windowHandle(), Qt::Key_Return);
  EXPECT_EQ(u->window(), nullptr);
  EXPECT_TRUE(launched.empty());

  // Return as the offer opens updates: the download runs, the installer starts and the app quits.
  UpdateWindow& third = offer();
  ASSERT_EQ(QApplication::focusWidget(), &third.updateButton());
  QTest::keyClick(third.windowHandle(), Qt::Key_Return);
  EXPECT_TRUE(third.showsProgress());
  // While it downloads, neither key does anything.
  third.setFocus();
  QTest::keyClick(third.windowHandle(), Qt::Key_Escape);
  QTest::keyClick(third.windowHandle(), Qt::Key_Return);
  EXPECT_TRUE(third.showsProgress());
  pump();
  EXPECT_EQ(launched.size(), 1u);
  EXPECT_TRUE(feed.installerRan());
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(messages.empty());
}

// The offer as it opens (the ring on "Update"), with the ring on the link, and the download's
// progress, in light and dark.
TEST_F(UpdateFlowTest, TheWindowInLightAndDark) {
  const std::string archive(3'400'000, 'x');
  platform::update::FeedEntry entry{"1.0.1", "2", feed.url("/installer.tar"), archive.size(),
                                    platform::update::sha256Hex(archive), "https://corvane.example/notes"};
  for (const bool dark : {false, true}) {
    setDarkPalette(dark);
    for (const char* picture : {"update-offer", "update-offer-link", "update-progress"}) {
      const bool progress = picture == std::string_view("update-progress");
      UpdateWindow window(entry, "1.0.1", "1.0.0 (1)");
      if (progress) window.showProgress(1'250'000, entry.size);
      window.show();
      window.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
      if (picture == std::string_view("update-offer-link")) window.releaseNotesButton().setFocus(Qt::TabFocusReason);
      QApplication::processEvents();
      const QString file = kitScreenshotDir() + "/" + picture + (dark ? "-dark.png" : "-light.png");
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

// The app's message window shows a failure with the warning icon and an answer with the
// information icon, in light and dark.
TEST_F(UpdateFlowTest, TheMessageWindowWarnsOfFailures) {
  const auto show = UpdaterServices::live().showMessage;
  using platform::update::UpdateError;
  const struct {
    const char* picture;
    UpdateMessage message;
    QMessageBox::Icon icon;
  } cases[] = {
      {"update-untrusted", updateErrorMessage({UpdateError::Kind::untrusted, "bad signature"}), QMessageBox::Warning},
      {"update-unreachable", updateErrorMessage({UpdateError::Kind::unreachable, "Couldn't connect to server"}),
       QMessageBox::Warning},
      {"update-none", {LocalizedString::updateNoneAvailable().text()}, QMessageBox::Information},
  };
  for (const bool dark : {false, true}) {
    setDarkPalette(dark);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.picture);
      show(c.message);
      QMessageBox* box = nullptr;
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<QMessageBox*>(widget); found != nullptr && found->isVisible()) box = found;
      }
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->icon(), c.icon);
      EXPECT_EQ(box->text().toStdString(), c.message.text);
      QApplication::processEvents();
      const QString file = kitScreenshotDir() + "/" + c.picture + (dark ? "-dark.png" : "-light.png");
      EXPECT_TRUE(box->grab().save(file)) << file.toStdString();
      box->close();
    }
  }
  setDarkPalette(false);
}

}  // namespace
}  // namespace app::shell
