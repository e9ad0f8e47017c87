// The helper's pieces in this process, with a throw-away key: the connection list, installApp's
// and removeHelper's refusals, the sealed remover's start and the bounded wait. Then its run loop
// in this process, serving the genuine signed client of the fixtures: a thread that cannot start
// and the wait for a connection's next request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/fsuid.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "InstallTestSupport.h"
#include "RootTestSupport.h"
#include "helper/daemon/PrivilegedHelper.h"
#include "platform/codesign/BuildKey.h"
#include "platform/codesign/CodeSign.h"
#include "platform/foundation/ProcessRunner.h"
#include "shared/install/LogText.h"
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
  // An app bundle at `bundle` with its property list and icon, and `program` (a script of that
  // name, when given); signed as `identifier`.
  void signedApp(const std::string& bundle, const std::string& identifier = "com.corvane.test.app",
                 const std::string& program = {}) {
    fs::create_directories(bundle + "/Contents/Resources");
    std::ofstream(bundle + "/Contents/Info.plist") << "<plist/>";
    std::ofstream(bundle + "/Contents/Resources/AppIcon.svg") << "<svg xmlns='http://www.w3.org/2000/svg'/>";
    if (!program.empty()) {
      const std::string path = bundle + "/" + fs::path(bundle).stem().string();
      std::ofstream(path) << program;
      fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    }
    ASSERT_TRUE(platform::codesign::signPath(bundle, identifier, key));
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
  for (const char* name : {"Corvane.app", "Other.app"}) {
    // The program the menu entry starts: it leaves a mark beside itself.
    ASSERT_NO_FATAL_FAILURE(signedApp(source + "/" + name, "com.corvane.test.app",
                                      "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n"));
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
  EXPECT_TRUE(fs::is_regular_file(under("/opt/corvane/.Corvane.app.lock"))) << "the install's lock file stays";
  const std::vector<std::string> installed{under("/opt/corvane/Corvane.app"), under("/opt/corvane/.Corvane.app.lock"),
                                           under("/usr/local/share/applications/" + id + ".desktop"),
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
  ASSERT_NO_FATAL_FAILURE(signedApp(source));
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

// The app's own folder for all users is held to the same rule: an /opt/corvane that another user
// holds, or that its group can write, is refused before anything is written, and left as it was.
TEST_F(HelperLibrary, AnApplicationsFolderThatAnotherUserCanChangeIsRefusedAndLeftAlone) {
  const std::string source = home_ + "/from/Corvane.app";
  ASSERT_NO_FATAL_FAILURE(signedApp(source));
  const std::string folder = under("/opt/corvane");
  PrivilegedHelper helper(environment());
  const struct {
    uid_t owner;
    mode_t mode;
    const char* why;
  } cases[] = {{4242, 0755, "belongs to another user (uid 4242)"}, {0, 02775, "can be changed by other users"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(under("/opt"));
    fs::create_directories(folder + "/Corvane.app");
    std::ofstream(folder + "/Corvane.app/theirs") << "theirs\n";
    ASSERT_EQ(::chown(folder.c_str(), c.owner, 50), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const auto before = installtest::snapshot(prefix_);
    lines.clear();
    EXPECT_FALSE(helper.installApp(source));
    EXPECT_EQ(installtest::snapshot(prefix_), before);
    EXPECT_THAT(lines, Contains("Refusing to install into " + folder + ": the folder " + c.why));
  }
}

TEST_F(HelperLibrary, RemoveHelperRefusesAMissingOrBadlySignedRemoverWithoutWaiting) {
  const std::string missing = home_ + "/NoRemover.app";
  const std::string unsignedBundle = installerWithRemover("Unsigned.app", "/bin/true", "");
  const std::string wrongIdentifier = installerWithRemover("Wrong.app", "/bin/true", "com.corvane.other");
  // A FIFO as the remover's signature is refused without waiting for a writer.
  const std::string fifoSignature = installerWithRemover("Fifo.app", "/bin/true", "");
  ASSERT_EQ(::mkfifo((fifoSignature + "/Contents/Resources/com.corvane.RemoveInstallerHelper.sig").c_str(), 0644), 0);
  // Unsigned removers only their owner, their group or a supplementary group may read: a caller
  // gets as far as its own rights take it, and no further (the signature check comes after).
  auto readableBy = [&](const std::string& name, gid_t group) {
    const std::string bundle = installerWithRemover(name, "/bin/true", "");
    const std::string remover = bundle + "/Contents/Resources/com.corvane.RemoveInstallerHelper";
    EXPECT_EQ(::chown(remover.c_str(), 0, group), 0);
    EXPECT_EQ(::chmod(remover.c_str(), group == 0 ? 0600 : 0640), 0);
    return bundle;
  };
  const std::string rootOnly = readableBy("RootOnly.app", 0);
  const std::string usersGroup = readableBy("UsersGroup.app", 20000);
  const std::string otherGroup = readableBy("OtherGroup.app", 30000);
  // This process (root) holds 30000 as a supplementary group, which no caller's read may use.
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  ASSERT_EQ(::getgroups(static_cast<int>(groups.size()), groups.data()), static_cast<int>(groups.size()));
  const gid_t extra = 30000;
  ASSERT_EQ(::setgroups(1, &extra), 0);

  const Caller root{0, 0};
  const Caller user{20000, 20000};
  PrivilegedHelper helper(environment());
  const struct {
    std::string bundle;
    Caller caller;
    std::string lastLine;
  } cases[] = {
      {missing, root, "Invalid remove tool path: " + missing + "/Contents/Resources/com.corvane.RemoveInstallerHelper"},
      {unsignedBundle, root, "Failed to validate signature"},
      {wrongIdentifier, root, "Failed to validate signature"},
      {fifoSignature, root, "Failed to create static security code"},
      {rootOnly, root, "Failed to validate signature"},
      {rootOnly, user, "Failed to create static security code"},
      {usersGroup, user, "Failed to validate signature"},
      {otherGroup, user, "Failed to create static security code"},
      {unsignedBundle, Caller{static_cast<uid_t>(-1), static_cast<gid_t>(-1)}, "Failed to take the caller's file rights"},
  };
  for (const auto& c : cases) {
    lines.clear();
    helper.removeHelper(c.bundle, c.caller);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Removing privileged helper");
    EXPECT_EQ(lines.back(), c.lastLine) << c.bundle << " as " << c.caller.user;
    // This thread has root's file rights and groups back.
    EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
    EXPECT_EQ(::setfsgid(static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(::getgroups(0, nullptr), 1);
  }
  ASSERT_EQ(::setgroups(groups.size(), groups.data()), 0);
}

TEST_F(HelperLibrary, RemoveHelperRunsTheSealedRemoverAndServesOnWhenItDoesNotStopTheHelper) {
  auto patient = environment();
  patient.removeWait = std::chrono::seconds(20);
  PrivilegedHelper quick(patient);
  // Ends at once without stopping anything.
  quick.removeHelper(installerWithRemover("Quick.app", "/bin/true", "com.corvane.RemoveInstallerHelper"), Caller{20000, 20000});
  EXPECT_EQ(lines.back(), "The remover ended without stopping the helper");
  // Still running when the wait (100 ms here, 30 s in the program) runs out.
  lines.clear();
  PrivilegedHelper helper(environment());
  const auto started = std::chrono::steady_clock::now();
  helper.removeHelper(installerWithRemover("Slow.app", LINGER, "com.corvane.RemoveInstallerHelper"), Caller{0, 0});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(lines.back(), "The remover did not stop the helper in time");
}

TEST_F(HelperLibrary, AClientOutsideASignedBundleIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  PrivilegedHelper helper(environment());
  EXPECT_FALSE(helper.verifyClient(pair[0]));
  // Only a client that passes is logged as checked.
  EXPECT_THAT(lines, ::testing::ElementsAre("Connection refused: could not get signing information"));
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
  int listening = -1;

  void serve(HelperEnvironment env) {
    socketPath = prefix_ + "/helper.sock";
    listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);  // any user may connect, as to the socket unit's
    ASSERT_EQ(::listen(listening, 16), 0);
    helper.emplace(std::move(env));
    runner = std::thread([this] { helper->run(listening); });
  }
  corvane_test::RunningClient& start(std::vector<std::string> steps) {
    steps.insert(steps.begin(), {signedClient, socketPath});
    return running.emplace_back(corvane_test::RunningClient::start(steps));
  }
  std::string client(std::vector<std::string> steps) {
    steps.insert(steps.begin(), socketPath);
    return platform::foundation::ProcessRunner::run(signedClient, steps).standardOutput;
  }
  bool logged(const std::string& text) { return count(text) > 0; }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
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
    if (listening >= 0) ::close(listening);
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

// The last served connection ends while another is under check: the helper accepts no more, but
// serves that one to its end before it goes, and leaves a connection that came later in the
// socket's backlog for the next helper.
TEST_F(ServingHelper, AConnectionCheckedAfterTheLastOneEndedIsServedAndALaterOneIsLeftWaiting) {
  using namespace std::chrono_literals;
  std::mutex gate;
  std::condition_variable changed;
  int checks = 0;
  bool release = false;
  auto env = servingEnvironment();
  // The second check holds until the test lets it go.
  env.log = [&, base = env.log](shared::InstallLogType type, const std::string& line) {
    base(type, line);
    if (line != "Verifying client signature") return;
    std::unique_lock lock(gate);
    if (++checks != 2) return;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  serve(std::move(env));
  auto& first = start({"install", kBogus, "hold"});
  ASSERT_EQ(first.line(), "reply false");
  auto& second = start({"install", kBogus});
  {
    std::unique_lock lock(gate);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return checks == 2; }));
  }
  first.finish();
  for (const auto until = std::chrono::steady_clock::now() + 20s; !helper->shouldExit() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(helper->shouldExit());
  const int later = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  ASSERT_EQ(::connect(later, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  {
    std::lock_guard lock(gate);
    release = true;
  }
  changed.notify_all();

  EXPECT_EQ(second.line(), "reply false");
  runner.join();
  EXPECT_EQ(count("Received connection"), 2u);
  EXPECT_EQ(lines.back(), "Installer helper exiting");
  // The later connection was never accepted: it still waits, open, in the backlog.
  pollfd waiting{listening, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 1);
  char byte;
  EXPECT_EQ(::recv(later, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(later);
}

// Texts a client chose reach the log cut to a bounded part, escaped, with their length.
TEST_F(ServingHelper, AClientsLongPathsGiveNoLogLineOverTheBound) {
  serve(servingEnvironment());
  const std::string long_(60 * 1024, 'a');
  const std::string app = "/" + long_ + "/" APP_BUNDLE_NAME;  // the right name: on to the copier
  const std::string other = "/\n" + long_;                  // the wrong name, with a line break
  const std::string installer = "/" + long_;
  const std::string relative = long_ + "\nInstaller helper exiting";
  std::string escapedOther = other;
  escapedOther.replace(1, 1, "\\n");
  EXPECT_EQ(client({"install", app, "install", other, "remove", installer, "install", relative}),
            "reply false\nreply false\nsent\nclosed\n");
  std::lock_guard lock(mutex);
  for (const auto& line : lines) EXPECT_LE(line.size(), shared::kLogTextLimit + 100) << line.substr(0, 100);
  const std::string removerPath = installer + "/Contents/Resources/com.corvane.RemoveInstallerHelper";
  for (const std::string& expected :
       {"Installer app bundle path: " + app.substr(0, shared::kLogTextLimit) + "... (" + std::to_string(app.size()) + " bytes)",
        "Invalid app path: " + app.substr(0, shared::kLogTextLimit) + "... (" + std::to_string(app.size()) + " bytes)",
        "Installer app bundle path: " + escapedOther.substr(0, shared::kLogTextLimit) + "... (" + std::to_string(other.size()) + " bytes)",
        "Remove installer helper path: " + removerPath.substr(0, shared::kLogTextLimit) + "... (" + std::to_string(removerPath.size()) + " bytes)",
        "Invalid remove tool path: " + removerPath.substr(0, shared::kLogTextLimit) + "... (" + std::to_string(removerPath.size()) + " bytes)",
        "Closing connection: path is not absolute: " + relative.substr(0, shared::kLogTextLimit) + "... (" + std::to_string(relative.size()) + " bytes)"}) {
    EXPECT_THAT(lines, Contains(expected)) << expected.substr(0, 60);
  }
}

TEST_F(ServingHelper, AConnectionIsClosedOnceItAsksForMoreThanItsRequests) {
  serve(servingEnvironment());
  // Another connection keeps the helper serving throughout.
  auto& holder = start({"install", kBogus, "hold"});
  ASSERT_EQ(holder.line(), "reply false");
  std::vector<std::string> steps;
  for (int i = 0; i < 50; ++i) steps.insert(steps.end(), {"install", kBogus});
  EXPECT_EQ(client(steps), "reply false\nreply false\nreply false\nreply false\nclosed\n");
  EXPECT_EQ(count("Installer app bundle path: "), 1u + 4u);
  EXPECT_EQ(count("Closing connection: more than 4 requests"), 1u);
  // The next connection is served as usual.
  EXPECT_EQ(client({"install", kBogus, "install", kBogus}), "reply false\nreply false\n");
}

// Any local user can connect and close in a loop, or run an unsigned program that asks in a loop.
// Ten seconds of each, at once and as two users: the log takes a few lines of each user a second
// and one line a second with the count of the rest, and every refusal is written or counted. An
// installer right after is answered and logged, and the counts are written before the helper
// exits.
TEST_F(ServingHelper, RefusalsInALoopWriteAFewLinesASecondAndAnInstallerRightAfterIsServed) {
  using Clock = std::chrono::steady_clock;
  // Of one user in one second: the lines written, and the line with the count of the rest.
  constexpr std::size_t kLinesPerUserAndSecond = 5 + 1;
  serve(servingEnvironment());
  const struct {
    const char* what;
    uid_t user;
    std::vector<std::string> arguments;
  } loops[] = {
      {"connect and close", 20000, {CLIENT_UNSIGNED, socketPath, "--as", "20000x1", "--loop", "10000"}},
      {"an unsigned program's requests", 20001, {CLIENT_UNSIGNED, socketPath, "--as", "20001x1", "--loop", "10000", "install", kBogus}},
  };
  const auto began = Clock::now();
  std::vector<corvane_test::RunningClient*> clients;
  for (const auto& loop : loops) clients.push_back(&running.emplace_back(corvane_test::RunningClient::start(loop.arguments)));
  std::size_t connections = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string line = clients[i]->line(60000);
    ASSERT_TRUE(line.starts_with("connections ")) << loops[i].what << ": " << line;
    const std::size_t made = std::stoul(line.substr(12));
    // Far more than the lines the log may take in that time.
    EXPECT_GT(made, 200u) << loops[i].what;
    connections += made;
    clients[i]->finish();
  }
  const auto seconds = static_cast<std::size_t>(std::chrono::ceil<std::chrono::seconds>(Clock::now() - began).count());

  EXPECT_EQ(client({"install", kBogus}), "reply false\n");
  runner.join();  // its connection was the only one served: the helper leaves after it

  std::lock_guard lock(mutex);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Installer helper exiting");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Verifying client signature"), 1);
  EXPECT_THAT(lines, Contains("Received connection"));
  EXPECT_THAT(lines, Contains("Installer app bundle path: " + std::string(kBogus)));
  const std::regex count("Connection refused: ([0-9]+) more refusals of uid ([0-9]+) in the last second");
  std::size_t written = 0;
  std::size_t counted = 0;
  std::map<uid_t, std::size_t> countLines;
  for (const auto& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, count)) {
      counted += std::stoul(match[1]);
      ++countLines[static_cast<uid_t>(std::stoul(match[2]))];
    } else if (line.starts_with("Connection refused: ")) {
      ++written;
    }
  }
  EXPECT_EQ(written + counted, connections);
  std::size_t allCountLines = 0;
  for (const auto& loop : loops) {
    EXPECT_GT(countLines[loop.user], 0u) << loop.what;
    allCountLines += countLines[loop.user];
  }
  // Each second of the loops (and the one its last refusals began) has at most that many lines of
  // each user.
  EXPECT_LE(written + allCountLines, (seconds + 1) * std::size(loops) * kLinesPerUserAndSecond);
  std::cout << connections << " refusals in " << seconds << " s: " << written << " lines and " << allCountLines
            << " count lines; " << lines.size() << " lines in all\n";
}

}  // namespace
}  // namespace helper::daemon
