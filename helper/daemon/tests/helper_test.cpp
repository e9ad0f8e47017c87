// The helper's pieces in this process, with a throw-away key: the connection list, installApp's
// and removeHelper's refusals, the sealed remover's start and the bounded wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "RootTestSupport.h"
#include "helper/daemon/PrivilegedHelper.h"
#include "platform/codesign/CodeSign.h"

namespace helper::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

struct HelperLibrary : corvane_test::RootPrefixTest {
  platform::codesign::Key key = *platform::codesign::Key::generate();
  std::mutex mutex;
  std::vector<std::string> lines;

  HelperEnvironment environment() {
    HelperEnvironment env;
    env.log = [this](shared::InstallLogType, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    env.paths.prefix = prefix_;
    env.trustedPublicKeyPem = key.publicPem();
    env.appBundleName = "Corvane.app";
    env.appIdentifier = "com.corvane.test.app";
    env.removeWait = std::chrono::milliseconds(100);
    return env;
  }
  // An installer-like bundle at <home>/<name>, carrying `program` as its remover, signed as
  // `identifier` (unsigned when empty).
  std::string installerWithRemover(const std::string& name, const std::string& program, const std::string& identifier) {
    const std::string bundle = home_ + "/" + name;
    fs::create_directories(bundle + "/Contents/Resources");
    const std::string remover = bundle + "/Contents/Resources/com.corvane.RemoveInstallerHelper";
    fs::copy_file(program, remover);
    if (!identifier.empty()) {
      EXPECT_TRUE(platform::codesign::signPath(remover, identifier, key));
    }
    return bundle;
  }
};

TEST_F(HelperLibrary, OnlyTheLastAcceptedConnectionsEndSetsShouldExit) {
  PrivilegedHelper helper(environment());
  helper.connectionInvalidated(7);  // unknown, list empty: nothing changes
  EXPECT_FALSE(helper.shouldExit());
  helper.connectionAccepted(1);
  helper.connectionAccepted(2);
  helper.connectionInvalidated(1);
  helper.connectionInvalidated(1);  // twice: the second finds nothing
  EXPECT_FALSE(helper.shouldExit());
  helper.connectionInvalidated(2);
  EXPECT_TRUE(helper.shouldExit());
}

TEST_F(HelperLibrary, InstallsOnlyItsOwnSignedAppIntoTheApplicationsFolder) {
  const std::string source = home_ + "/from";
  for (const auto& [name, identifier] : {std::pair{"Corvane.app", "com.corvane.test.app"}, {"Other.app", "com.corvane.test.app"}}) {
    fs::create_directories(source + "/" + name + "/Contents/Resources");
    std::ofstream(source + "/" + name + "/Contents/Info.plist") << "<plist/>";
    std::ofstream(source + "/" + name + "/Contents/Resources/AppIcon.svg") << "<svg xmlns='http://www.w3.org/2000/svg'/>";
    // The program the menu entry starts: it leaves a mark beside itself.
    const std::string program = source + "/" + name + "/" + fs::path(name).stem().string();
    std::ofstream(program) << "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n";
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(platform::codesign::signPath(source + "/" + name, identifier, key));
  }
  PrivilegedHelper helper(environment());
  EXPECT_FALSE(helper.installApp(source + "/Other.app"));
  EXPECT_FALSE(helper.installApp(home_ + "/missing/Corvane.app"));
  EXPECT_FALSE(fs::exists(under("/opt/corvane/Other.app")));
  EXPECT_TRUE(helper.installApp(source + "/Corvane.app"));
  EXPECT_TRUE(fs::exists(under("/opt/corvane/Corvane.app/Contents/Info.plist")));
  EXPECT_THAT(lines, Contains("Installer app bundle path: " + source + "/Corvane.app"));
  // The menu entry and the activation file for all users name the installed copy, nothing else.
  std::ifstream entry(under("/usr/local/share/applications/com.corvane.test.app.desktop"));
  const std::string entryText((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  EXPECT_THAT(entryText, HasSubstr("\nExec=" + under("/opt/corvane/Corvane.app/Corvane") + "\n"));
  EXPECT_TRUE(fs::is_regular_file(under("/usr/local/share/dbus-1/services/com.corvane.test.app.service")));
  EXPECT_TRUE(fs::is_regular_file(under("/usr/local/share/icons/hicolor/scalable/apps/com.corvane.test.app.svg")));
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + under("/usr/local/share/applications/com.corvane.test.app.desktop") + "'").c_str()), 0);
  }
  // The entry's command starts the installed copy.
  EXPECT_EQ(std::system(("'" + under("/opt/corvane/Corvane.app/Corvane") + "'").c_str()), 0);
  EXPECT_TRUE(fs::exists(under("/opt/corvane/Corvane.app/started")));

  // Signed, but as another app: refused, and the installed copy stays.
  ASSERT_TRUE(platform::codesign::signPath(source + "/Corvane.app", "com.corvane.elsewhere", key));
  EXPECT_FALSE(helper.installApp(source + "/Corvane.app"));
  EXPECT_TRUE(fs::exists(under("/opt/corvane/Corvane.app/Contents/Info.plist")));

  // The README's removal lines for all users leave none of it.
  const std::string id = "com.corvane.test.app";
  const std::vector<std::string> installed{under("/opt/corvane/Corvane.app"), under("/usr/local/share/applications/" + id + ".desktop"),
                                           under("/usr/local/share/icons/hicolor/scalable/apps/" + id + ".svg"),
                                           under("/usr/local/share/dbus-1/services/" + id + ".service")};
  std::string removal = "rm -rf";
  for (const auto& path : installed) removal += " '" + path + "'";
  EXPECT_EQ(std::system(removal.c_str()), 0);
  for (const auto& path : installed) EXPECT_FALSE(fs::exists(path)) << path;

  // A link planted for the menu's folder is not followed, and the install says it failed.
  ASSERT_TRUE(platform::codesign::signPath(source + "/Corvane.app", "com.corvane.test.app", key));
  const std::string elsewhere = home_ + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(under("/usr/local/share/applications"));
  fs::create_directory_symlink(elsewhere, under("/usr/local/share/applications"));
  EXPECT_FALSE(helper.installApp(source + "/Corvane.app"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(HelperLibrary, RemoveHelperRefusesAMissingOrBadlySignedRemoverWithoutWaiting) {
  const std::string missing = home_ + "/NoRemover.app";
  const std::string unsignedBundle = installerWithRemover("Unsigned.app", "/bin/true", "");
  const std::string wrongIdentifier = installerWithRemover("Wrong.app", "/bin/true", "com.corvane.other");
  // A FIFO as the remover's signature is refused without waiting for a writer.
  const std::string fifoSignature = installerWithRemover("Fifo.app", "/bin/true", "");
  ASSERT_EQ(::mkfifo((fifoSignature + "/Contents/Resources/com.corvane.RemoveInstallerHelper.sig").c_str(), 0644), 0);
  PrivilegedHelper helper(environment());
  const struct {
    std::string bundle;
    std::string lastLine;
  } cases[] = {
      {missing, "Invalid remove tool path: " + missing + "/Contents/Resources/com.corvane.RemoveInstallerHelper"},
      {unsignedBundle, "Failed to validate signature"},
      {wrongIdentifier, "Failed to validate signature"},
      {fifoSignature, "Failed to create static security code"},
  };
  for (const auto& c : cases) {
    lines.clear();
    helper.removeHelper(c.bundle);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Removing privileged helper");
    EXPECT_EQ(lines.back(), c.lastLine) << c.bundle;
  }
}

TEST_F(HelperLibrary, RemoveHelperRunsTheSealedRemoverAndServesOnWhenItDoesNotStopTheHelper) {
  auto patient = environment();
  patient.removeWait = std::chrono::seconds(20);
  PrivilegedHelper quick(patient);
  // Ends at once without stopping anything.
  quick.removeHelper(installerWithRemover("Quick.app", "/bin/true", "com.corvane.RemoveInstallerHelper"));
  EXPECT_EQ(lines.back(), "The remover ended without stopping the helper");
  // Still running when the wait (100 ms here, 30 s in the program) runs out.
  lines.clear();
  PrivilegedHelper helper(environment());
  const auto started = std::chrono::steady_clock::now();
  helper.removeHelper(installerWithRemover("Slow.app", LINGER, "com.corvane.RemoveInstallerHelper"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(lines.back(), "The remover did not stop the helper in time");
}

TEST_F(HelperLibrary, AClientOutsideASignedBundleIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  PrivilegedHelper helper(environment());
  EXPECT_FALSE(helper.verifyClient(pair[0]));
  EXPECT_THAT(lines, ::testing::ElementsAre("Verifying client signature",
                                            "Connection refused: could not get signing information"));
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace helper::daemon
