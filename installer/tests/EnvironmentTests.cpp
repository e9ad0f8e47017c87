#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "InstallTestSupport.h"
#include "TestHome.h"
#include "installer/Installer.h"
#include "installer/InstallerEnvironment.h"
#include "installer/PrivilegedHelperClient.h"
#include "platform/foundation/InfoDictionary.h"
#include "shared/install/AppBundle.h"

namespace {

using installer::InstallerSystem;
using platform::log::LogType;

// A helper client that answers from a script and records what it was asked, in order.
class ScriptedClient final : public installer::HelperClient {
 public:
  explicit ScriptedClient(std::vector<std::string>& events, bool reply) : events_(events), reply_(reply) {}
  void installApp(const std::string& path, std::function<void(bool)> completion) override {
    events_.push_back("installApp " + path);
    completion(reply_);
  }
  void removeHelper(const std::string& path) override { events_.push_back("removeHelper " + path); }

 private:
  std::vector<std::string>& events_;
  bool reply_;
};

struct Fixture {
  std::vector<std::string> events;
  bool addedToDesktop = true;
  std::shared_ptr<InstallerSystem> system = std::make_shared<InstallerSystem>();
  LogCapture log;

  Fixture(bool blessed, bool reply) {
    system->bundlePath = [] { return std::string("/tmp/X/Corvane_Installer.app"); };
    system->appBundleName = [] { return std::string("Corvane.app"); };
    system->homeDirectory = [] { return TemporaryHome::path; };
    system->userName = [] { return std::string("ada"); };
    system->blessHelper = [this, blessed] {
      events.push_back("bless");
      return blessed;
    };
    system->helperClient = std::make_shared<ScriptedClient>(events, reply);
    system->copyAppBundle = [this](const std::string& source, const std::string& destination,
                                   const std::function<bool(const std::string&, bool)>& finish) {
      events.push_back("copy " + source + " -> " + destination);
      const bool finished = finish(destination + "/Corvane.app", true);
      if (!finished) events.push_back("copy undone");
      return finished;
    };
    system->addToDesktop = [this](const std::string& installed, bool) {
      events.push_back("desktop " + installed);
      return addedToDesktop;
    };
  }
  std::function<void(bool)> completion() {
    return [this](bool result) { events.push_back(result ? "completion true" : "completion false"); };
  }
};

TEST(AdministratorCheck, ReadsTheGroupListOfId) {
  struct Case {
    std::int32_t status;
    std::string output;
    bool admin;
  };
  const std::vector<Case> cases = {
      {0, "staff admin\n", true},      // the last name, ended by a line break
      {0, "adminx staff", false},      // only the exact word counts
      {0, "users\tsudo", true},        // the distributions' administrator groups count too
      {0, "wheel", true},
      {0, "Admin SUDO", false},        // letter case counts
      {0, "", false},
      {1, "admin", false},             // a failed tool never makes an administrator
      {-1, "", false},                 // the tool could not be started
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + " status " + std::to_string(c.status));
    Fixture fixture(true, true);
    std::vector<std::string> asked;
    fixture.system->runProcess = [&](const std::string& path, const std::optional<std::vector<std::string>>& arguments) {
      asked.push_back(path);
      for (const auto& argument : arguments.value_or(std::vector<std::string>{})) asked.push_back(argument);
      return std::tuple<std::int32_t, std::string, std::string>{c.status, c.output, ""};
    };
    EXPECT_EQ(installer::checkIsUserAdmin(*fixture.system), c.admin);
    EXPECT_EQ(asked, (std::vector<std::string>{"/usr/bin/id", "-Gn", "ada"}));
    const auto entries = fixture.log.sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].line, c.admin ? "User is an admin" : "User is not an admin");
    EXPECT_EQ(entries[0].type, LogType::standard);
    EXPECT_EQ(entries[0].subsystem, "com.corvane.installer");
    EXPECT_EQ(entries[0].category, "default");
  }
}

TEST(AllUsersInstall, FlowsWithBlessingAndHelperAnswers) {
  const std::string source = "/tmp/X/Corvane_Installer.app/Contents/Resources/Corvane.app";
  struct Case {
    const char* name;
    bool blessed;
    bool reply;
    std::vector<std::string> events;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"a failed blessing asks the helper nothing", false, true,
       {"bless", "completion false"},
       {"Installing full version", "Failed to install helper"}},
      {"a refused copy keeps the helper", true, false,
       {"bless", "installApp " + source, "completion false"},
       {"Installing full version", "Installer app bundle path: " + source}},
      {"a copy removes the helper before the result", true, true,
       {"bless", "installApp " + source, "removeHelper /tmp/X/Corvane_Installer.app", "completion true"},
       {"Installing full version", "Installer app bundle path: " + source}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture(c.blessed, c.reply);
    installer::installForAllUsers(*fixture.system, fixture.completion());
    EXPECT_EQ(fixture.events, c.events);
    EXPECT_EQ(fixture.log.sink->lines(), c.log);
  }
}

// The copy, then the desktop entry before the copy is final; an entry that could not be written
// fails the install and undoes the copy.
TEST(CurrentUserInstall, CopiesIntoTheHomeApplicationsFolder) {
  for (const bool added : {true, false}) {
    SCOPED_TRACE(added ? "entry written" : "entry not written");
    Fixture fixture(true, true);
    fixture.addedToDesktop = added;
    installer::installForCurrentUser(*fixture.system, fixture.completion());
    std::vector<std::string> events{"copy /tmp/X/Corvane_Installer.app/Contents/Resources/Corvane.app -> " + TemporaryHome::path +
                                        "/Applications",
                                    "desktop " + TemporaryHome::path + "/Applications/Corvane.app"};
    if (!added) events.push_back("copy undone");
    events.push_back(added ? "completion true" : "completion false");
    EXPECT_EQ(fixture.events, events);
    std::vector<std::string> log{"Installing lite version",
                                 "Installer app bundle path: /tmp/X/Corvane_Installer.app/Contents/Resources/Corvane.app"};
    if (!added) log.push_back("Failed to add the app to the desktop");
    EXPECT_EQ(fixture.log.sink->lines(), log);
  }
}

// The live system, installing from an installer bundle in `root` that carries the fixture the
// build signed (with its icon) into `home`.
std::shared_ptr<InstallerSystem> liveSystemWithSignedFixture(const std::filesystem::path& root, const std::filesystem::path& home) {
  const std::filesystem::path bundle = root / "Installer.app";
  std::filesystem::create_directories(bundle / "Contents/Resources");
  std::filesystem::copy(CORVANE_SIGNED_FIXTURE, bundle / "Contents/Resources/Fixture.app",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  std::filesystem::create_directories(home);
  auto system = std::make_shared<InstallerSystem>(*InstallerSystem::live());
  system->bundlePath = [bundle] { return bundle.string(); };
  system->appBundleName = [] { return std::string("Fixture.app"); };
  system->homeDirectory = [home] { return home.string(); };
  return system;
}

std::optional<bool> installNow(const InstallerSystem& system) {
  std::optional<bool> result;
  installer::installForCurrentUser(system, [&](bool succeeded) { result = succeeded; });
  return result;
}

// The live copier, with a bundle the build signed: a home without Applications gets one.
TEST(CurrentUserInstall, CreatesTheApplicationsFolderWithTheSignedApp) {
  const std::filesystem::path home = std::filesystem::path(TemporaryHome::path) / "home";
  auto system = liveSystemWithSignedFixture(TemporaryHome::path, home);
  system->addToDesktop = {};  // the desktop entry has tests of its own
  LogCapture log;
  EXPECT_EQ(installNow(*system), true);
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "Applications/Fixture.app/Fixture"));
}

// When the desktop integration fails, the install leaves the user's home as it was: a first
// install keeps nothing of its own (neither the app nor its folder, icon or activation file), and a
// reinstall keeps the app and the three files the user had, byte for byte.
TEST(CurrentUserInstall, AFailedDesktopIntegrationLeavesTheHomeAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const std::filesystem::path root = std::filesystem::path(TemporaryHome::path) / "failed-integration";
  const std::filesystem::path home = root / "home";
  const std::filesystem::path data = home / ".local/share";
  auto system = liveSystemWithSignedFixture(root, home);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  struct UnsetOnExit {
    ~UnsetOnExit() { ::unsetenv("XDG_DATA_HOME"); }
  } unsetOnExit;
  LogCapture log;

  // Another user's folder on the way to the activation file.
  std::filesystem::create_directories(data / "dbus-1/services");
  ASSERT_EQ(::chown((data / "dbus-1").c_str(), 4242, 4242), 0);
  auto before = installtest::snapshot(home);
  EXPECT_EQ(installNow(*system), false);
  EXPECT_EQ(installtest::snapshot(home), before);
  EXPECT_FALSE(std::filesystem::exists(home / "Applications"));

  // An earlier install, told apart from the new one by a mark in its bundle and its own icon;
  // then the menu's folder is made writable by its group.
  ASSERT_EQ(::chown((data / "dbus-1").c_str(), 0, 0), 0);
  ASSERT_EQ(installNow(*system), true);
  std::ofstream(home / "Applications/Fixture.app/earlier-version") << "1.0\n";
  std::ofstream(data / "icons/hicolor/scalable/apps/com.corvane.test.fixture.svg") << "<svg id='earlier'/>\n";
  ASSERT_TRUE(std::filesystem::is_regular_file(data / "applications/com.corvane.test.fixture.desktop"));
  ASSERT_TRUE(std::filesystem::is_regular_file(data / "dbus-1/services/com.corvane.test.fixture.service"));
  ASSERT_EQ(::chmod((data / "applications").c_str(), 0775), 0);
  before = installtest::snapshot(home);
  EXPECT_EQ(installNow(*system), false);
  EXPECT_EQ(installtest::snapshot(home), before);
}

}  // namespace

namespace {

// A build without the installer's keys stops at the first read, naming the key.
TEST(InstallerConfigurationDeathTest, AMissingKeyStopsWithItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::foundation::InfoDictionary::install({{"XCCONFIG_APP_VERSION", std::string("1.0")}});
        (void)installer::configValue(installer::ConfigKey::XCCONFIG_INSTALLER_APP_BUNDLE);
      },
      "XCCONFIG_INSTALLER_APP_BUNDLE");
}

}  // namespace
