// The helper's pieces in this process, with a throw-away key: the connection list, installApp's
// and removeHelper's refusals, the sealed remover's start and the bounded wait. Then its run loop
// in this process, serving the genuine signed client of the fixtures: a thread that cannot start
// and the wait for a connection's next request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstallTestSupport.h"
#include "RootTestSupport.h"
#include "helper/daemon/PrivilegedHelper.h"
#include "platform/codesign/BuildKey.h"
#include "platform/codesign/CodeSign.h"
#include "platform/foundation/ProcessRunner.h"
#include "shared/install/RootLog.h"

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

// The desktop files for all users go only into root's own folders: another user's folder on the
// way, or a data folder its group can write (as /usr/local/share, root:staff 2775, is on some
// systems), fails the install, and the install leaves the prefix as it was: a first install keeps
// nothing of its own, a reinstall keeps the app and the files that were there, byte for byte.
TEST_F(HelperLibrary, AFailedDesktopIntegrationLeavesEverythingAsItWas) {
  const std::string source = home_ + "/from/Corvane.app";
  fs::create_directories(source + "/Contents/Resources");
  std::ofstream(source + "/Contents/Info.plist") << "<plist/>";
  std::ofstream(source + "/Contents/Resources/AppIcon.svg") << "<svg xmlns='http://www.w3.org/2000/svg'/>";
  ASSERT_TRUE(platform::codesign::signPath(source, "com.corvane.test.app", key));
  const std::string share = under("/usr/local/share");
  PrivilegedHelper helper(environment());

  fs::create_directories(share + "/dbus-1/services");
  ASSERT_EQ(::chown((share + "/dbus-1").c_str(), 4242, 4242), 0);
  auto before = installtest::snapshot(prefix_);
  EXPECT_FALSE(helper.installApp(source));
  EXPECT_EQ(installtest::snapshot(prefix_), before);
  EXPECT_FALSE(fs::exists(under("/opt")));
  EXPECT_THAT(lines, Contains(HasSubstr(share + "/dbus-1 belongs to another user")));

  ASSERT_EQ(::chown((share + "/dbus-1").c_str(), 0, 0), 0);
  ASSERT_TRUE(helper.installApp(source));
  std::ofstream(under("/opt/corvane/Corvane.app/earlier-version")) << "1.0\n";
  std::ofstream(share + "/icons/hicolor/scalable/apps/com.corvane.test.app.svg") << "<svg id='earlier'/>\n";
  ASSERT_EQ(::chown(share.c_str(), 0, 50), 0);
  ASSERT_EQ(::chmod(share.c_str(), 02775), 0);
  before = installtest::snapshot(prefix_);
  EXPECT_FALSE(helper.installApp(source));
  EXPECT_EQ(installtest::snapshot(prefix_), before);
  EXPECT_THAT(lines, Contains(HasSubstr(share + " can be changed by other users")));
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

TEST_F(HelperLibrary, TheRootLogKeepsALineWithAClientsPathOnOneLineOfStandardError) {
  // Standard error goes to the journal line by line: a path with line breaks must not forge lines.
  auto log = shared::makeRootLog("com.corvane.InstallerHelper", "helper-test.log");
  const std::string captured = home_ + "/stderr";
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  log(shared::InstallLogType::error, "Invalid app path: /a\nInstaller helper exiting\r/Corvane.app");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::ifstream in(captured);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Invalid app path: /a\\nInstaller helper exiting\\r/Corvane.app\n");
}

// The run loop on a socket of this test's, trusting the build's key as the program does, so the
// fixtures' genuine installer client passes its check.
struct ServingHelper : HelperLibrary {
  static constexpr const char* kBogus = "/nonexistent/" APP_BUNDLE_NAME;
  const std::string signedClient = std::string(FIXTURES) + "/Installer.app/helper_test_client";
  std::string socketPath;
  std::optional<PrivilegedHelper> helper;
  std::thread runner;
  std::deque<corvane_test::RunningClient> running;  // finished before the helper goes

  HelperEnvironment servingEnvironment() {
    auto env = environment();
    env.trustedPublicKeyPem = std::string(platform::codesign::buildPublicKeyPem());
    env.appBundleName = APP_BUNDLE_NAME;
    env.slice = std::chrono::milliseconds(50);
    return env;
  }
  void serve(HelperEnvironment env) {
    socketPath = prefix_ + "/helper.sock";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 16), 0);
    helper.emplace(std::move(env));
    runner = std::thread([this, listening] {
      helper->run(listening);
      ::close(listening);
    });
  }
  corvane_test::RunningClient& start(std::vector<std::string> steps) {
    steps.insert(steps.begin(), {signedClient, socketPath});
    return running.emplace_back(corvane_test::RunningClient::start(steps));
  }
  std::string client(std::vector<std::string> steps) {
    steps.insert(steps.begin(), socketPath);
    return platform::foundation::ProcessRunner::run(signedClient, steps).standardOutput;
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  void TearDown() override {
    for (auto& client : running) {
      if (client.pid > 0) ::kill(client.pid, SIGKILL);
      client.finish();
    }
    if (runner.joinable()) {
      // Ends the loop even when no connection ever came.
      helper->connectionAccepted(0);
      helper->connectionInvalidated(0);
      runner.join();
    }
    helper.reset();
    HelperLibrary::TearDown();
  }
};

TEST_F(ServingHelper, AThreadThatCannotStartRefusesOnlyItsConnectionAndTheHelperServesOn) {
#ifndef CORVANE_TEST_HOOKS
  GTEST_SKIP() << "needs a build with test hooks";
#endif
  auto env = servingEnvironment();
  env.failThreadStart = 2;
  serve(std::move(env));
  auto& holder = start({"install", kBogus, "hold"});
  ASSERT_EQ(holder.line(), "reply false");
  EXPECT_EQ(client({"install", kBogus}), "closed\n");
  EXPECT_TRUE(logged("Connection refused: could not start a thread: "));
  EXPECT_FALSE(helper->shouldExit());
  EXPECT_EQ(client({"install", kBogus}), "reply false\n");
  holder.finish();
  runner.join();  // the last connection gone, the helper ends as it should
  EXPECT_TRUE(logged("Installer helper exiting"));
}

TEST_F(ServingHelper, AnIdleConnectionIsClosedAfterTheWaitButARequestBeingServedIsNot) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const std::string slow = "/slow/" APP_BUNDLE_NAME;
  auto env = servingEnvironment();
  env.requestWait = 1s;
  // The install of `slow` takes longer than the wait: the log line it begins with holds it up.
  env.log = [slow, base = env.log](shared::InstallLogType type, const std::string& line) {
    base(type, line);
    if (line == "Installer app bundle path: " + slow) std::this_thread::sleep_for(1500ms);
  };
  serve(std::move(env));
  const auto started = Clock::now();
  auto& busy = start({"install", slow, "install", kBogus, "wait-close"});
  // Served to its end, then the next request on the same connection too.
  EXPECT_EQ(busy.line(), "reply false");
  EXPECT_GE(Clock::now() - started, 1500ms);
  EXPECT_EQ(busy.line(), "reply false");
  // Then idle: closed once the wait has passed, and not before.
  const auto answered = Clock::now();
  EXPECT_EQ(busy.line(), "closed");
  EXPECT_GE(Clock::now() - answered, 900ms);
  EXPECT_LT(Clock::now() - answered, 5s);
  EXPECT_TRUE(logged("Closing connection: no request within 1000 ms"));
}

}  // namespace
}  // namespace helper::daemon
