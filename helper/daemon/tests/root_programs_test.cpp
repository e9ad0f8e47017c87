// The real programs as root, in a private mount namespace and a temporary prefix: corvane-bless
// installs and starts the helper, signed client stand-ins talk to it, the remover takes it away.
// They trust only the build's key, so the fixtures are signed with the build's development pair.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "RootTestSupport.h"
#include "installer/bless/Bless.h"
#include "platform/foundation/ProcessRunner.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::ProcessRunner;
using ::testing::HasSubstr;

const std::string kFixtures = FIXTURES;
const std::string kInstaller = kFixtures + "/Installer.app";
const std::string kSignedClient = kInstaller + "/helper_test_client";
const std::string kOtherClient = kFixtures + "/Other.app/helper_test_client";
const std::string kApp = kFixtures + "/" + APP_BUNDLE_NAME;

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A client started by hand, with pipes: stdin to end a `hold`, stdout to read its lines.
struct RunningClient {
  pid_t pid = -1;
  int input = -1;
  FILE* output = nullptr;

  // `user`, when given, is the uid (and gid) the client runs as.
  static RunningClient start(const std::vector<std::string>& argv, bool traced = false, uid_t user = 0) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(126);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    RunningClient client{pid, in[1], ::fdopen(out[0], "r")};
    if (traced) client.traceUntilExit();
    return client;
  }
  // Its next line; "" at its end, or when none comes within 20 s.
  std::string line() {
    char buffer[256];
    if (!output) return "";
    pollfd ready{::fileno(output), POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1 || !std::fgets(buffer, sizeof buffer, output)) return "";
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // As its tracer: let it run through every stop, then read its one line.
  void traceUntilExit() {
    int status = 0;
    while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
      const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    pid = -1;
  }
  void finish() {
    if (input >= 0) ::close(input);
    input = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
    if (output) std::fclose(output);
    output = nullptr;
  }
};

class RootPrograms : public corvane_test::HelperRootTest {
 protected:
  platform::foundation::ProcessOutput bless() {
    return ProcessRunner::run(kInstaller + "/Contents/Helpers/corvane-bless",
                              std::vector<std::string>{kInstaller, "--root-prefix", prefix_});
  }
  std::string client(const std::string& program, std::vector<std::string> steps) {
    steps.insert(steps.begin(), paths_.socket());
    auto output = ProcessRunner::run(program, steps);
    return output.standardOutput;
  }
  std::string helperLog() const { return readFile(home_ + "/state/com.corvane.InstallerHelper/log/helper.log"); }
  // Waits (up to 20 s) for a child of this process to end; its wait status, or -1.
  static int waitForExit(pid_t pid) {
    for (int i = 0; i < 4000; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
};

TEST_F(RootPrograms, BlessingWithoutSystemdInstallsTheHelperAndStartsItOnItsSocket) {
  auto blessed = bless();
  ASSERT_EQ(blessed.terminationStatus, 0) << blessed.standardError;
  struct stat st {};
  ASSERT_EQ(::stat(paths_.helperProgram().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(paths_.socketUnit()), installer::bless::socketUnitText(paths_));
  EXPECT_EQ(readFile(paths_.serviceUnit()), installer::bless::serviceUnitText(paths_));
  EXPECT_THAT(readFile(paths_.socketUnit()), HasSubstr("ListenStream=" + prefix_ + "/run/corvane/com.corvane.InstallerHelper.sock\n"));
  ASSERT_EQ(::stat(paths_.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  const pid_t pid = helperPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), paths_.helperProgram());
  // No staging copy is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths_.helperFolder()), fs::directory_iterator()), 1);

  // Serving on the socket it was handed.
  EXPECT_EQ(client(kSignedClient, {"install", "/nonexistent/" APP_BUNDLE_NAME}), "reply false\n");
  EXPECT_THAT(helperLog(), HasSubstr("Installer helper started"));
}

TEST_F(RootPrograms, ClientsOtherThanTheSignedInstallerAreRefusedAndNeverCount) {
  ASSERT_EQ(bless().terminationStatus, 0);
  const std::vector<std::string> install = {"install", "/nonexistent/" APP_BUNDLE_NAME};
  const struct {
    std::string name;
    std::function<std::string()> run;
    std::string refusal;
  } cases[] = {
      {"unsigned", [&] { return client(CLIENT_UNSIGNED, install); }, "could not get signing information"},
      {"other identifier", [&] { return client(kOtherClient, install); }, "invalid client"},
      {"preloaded",
       [&] {
         return ProcessRunner::run("/usr/bin/env", std::vector<std::string>{"LD_PRELOAD=", kSignedClient, paths_.socket(),
                                                                           install[0], install[1]})
             .standardOutput;
       },
       "code signing requirements not met"},
      {"traced",
       [&] {
         auto traced = RunningClient::start({kSignedClient, paths_.socket(), install[0], install[1]}, true);
         std::string text = traced.line() + "\n";
         traced.finish();
         return text;
       },
       "code signing requirements not met"},
  };
  for (const auto& c : cases) {
    const std::size_t before = helperLog().size();
    EXPECT_EQ(c.run(), "closed\n") << c.name;
    const std::string added = helperLog().substr(before);
    EXPECT_THAT(added, HasSubstr("Verifying client signature")) << c.name;
    EXPECT_THAT(added, HasSubstr("Connection refused: " + c.refusal)) << c.name;
  }
  // None of those counted: the helper still serves the real installer.
  EXPECT_THAT(helperLog(), ::testing::Not(HasSubstr("Received connection")));
  EXPECT_EQ(client(kSignedClient, install), "reply false\n");
  EXPECT_THAT(helperLog(), HasSubstr("Verifying client signature"));
  EXPECT_THAT(helperLog(), HasSubstr("Received connection"));
}

TEST_F(RootPrograms, AFifoAsAnotherUsersManifestHoldsUpNoOtherClient) {
  ASSERT_EQ(bless().terminationStatus, 0);
  // Another user's program in a bundle of its own whose manifest is a FIFO nobody ever writes.
  constexpr uid_t nobody = 65534;
  const std::string bundle = home_ + "/Planted.app";
  fs::create_directories(bundle + "/Contents/CodeSignature");
  fs::copy_file(CLIENT_UNSIGNED, bundle + "/helper_test_client");
  ASSERT_EQ(::mkfifo((bundle + "/Contents/CodeSignature/Manifest").c_str(), 0644), 0);
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(bundle.c_str(), nobody, nobody), 0);

  const std::string bogus = "/nonexistent/" APP_BUNDLE_NAME;
  auto planted = RunningClient::start({bundle + "/helper_test_client", paths_.socket(), "install", bogus, "hold"}, false, nobody);
  // Its check has begun before the installer comes.
  for (int i = 0; i < 1000 && helperLog().find("Verifying client signature") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The signed installer is answered meanwhile (a stuck helper would see it killed after 20 s).
  EXPECT_EQ(ProcessRunner::run("/usr/bin/timeout", std::vector<std::string>{"20", kSignedClient, paths_.socket(), "install", bogus})
                .standardOutput,
            "reply false\n");
  EXPECT_EQ(planted.line(), "closed");
  if (HasFailure()) ::kill(planted.pid, SIGKILL);  // still waiting for its answer
  planted.finish();
  EXPECT_THAT(helperLog(), HasSubstr("Connection refused: could not get signing information"));
  EXPECT_THAT(helperLog(), HasSubstr("Received connection"));
}

TEST_F(RootPrograms, BadMessagesCloseOnlyTheirConnection) {
  ASSERT_EQ(bless().terminationStatus, 0);
  auto holder = RunningClient::start({kSignedClient, paths_.socket(), "install", "/nonexistent/" APP_BUNDLE_NAME, "hold"});
  EXPECT_EQ(holder.line(), "reply false");
  EXPECT_EQ(client(kSignedClient, {"install", "relative/" APP_BUNDLE_NAME, "wait-close"}), "closed\n");
  EXPECT_EQ(client(kSignedClient, {"remove", "/nonexistent/Installer.app", "install", "/x/" APP_BUNDLE_NAME}),
            "sent\nreply false\n");
  EXPECT_THAT(helperLog(), HasSubstr("Closing connection: path is not absolute: relative/" APP_BUNDLE_NAME));
  EXPECT_THAT(helperLog(), HasSubstr("Invalid remove tool path: /nonexistent/Installer.app/Contents/Resources/"
                                     "com.corvane.RemoveInstallerHelper"));
  holder.finish();
}

TEST_F(RootPrograms, TheHelperExitsWhenItsLastConnectionCloses) {
  ASSERT_EQ(bless().terminationStatus, 0);
  const pid_t helper = helperPid();
  const std::string bogus = "/nonexistent/" APP_BUNDLE_NAME;
  auto first = RunningClient::start({kSignedClient, paths_.socket(), "install", bogus, "hold"});
  auto second = RunningClient::start({kSignedClient, paths_.socket(), "install", bogus, "hold"});
  ASSERT_EQ(first.line(), "reply false");
  ASSERT_EQ(second.line(), "reply false");
  first.finish();
  // One connection left: still serving.
  EXPECT_EQ(client(kSignedClient, {"install", bogus}), "reply false\n");
  EXPECT_THAT(helperLog(), ::testing::Not(HasSubstr("Installer helper exiting")));
  second.finish();
  const int status = waitForExit(helper);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(helperLog(), HasSubstr("Installer helper exiting"));
  EXPECT_FALSE(fs::exists(paths_.pidFile()));
}

TEST_F(RootPrograms, BlessInstallForAllUsersThenRemoveLeavesOnlyTheApp) {
  ASSERT_EQ(bless().terminationStatus, 0);
  const pid_t helper = helperPid();
  EXPECT_EQ(client(kSignedClient, {"install", kApp, "remove", kInstaller, "wait-close"}), "reply true\nsent\nclosed\n");
  const int status = waitForExit(helper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // The remover, orphaned when the helper ended, comes to this process too.
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  EXPECT_TRUE(fs::exists(under("/opt/corvane/" APP_BUNDLE_NAME "/app-data")));
  EXPECT_TRUE(fs::exists(under("/opt/corvane/" APP_BUNDLE_NAME "/Contents/CodeSignature/Manifest")));
  for (const auto& gone : {paths_.helperProgram(), paths_.socketUnit(), paths_.serviceUnit(), paths_.pidFile(), paths_.socket()}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_THAT(readFile(home_ + "/state/com.corvane.InstallerHelper/log/remover.log"), HasSubstr("Finished successfully"));
}

TEST_F(RootPrograms, ARefusedRootPrefixStopsTheProgramBeforeAnyWrite) {
  const std::string open = prefix_ + "/open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  fs::create_symlink(prefix_, prefix_ + "/link");
  const std::string remover = kInstaller + "/Contents/Resources/com.corvane.RemoveInstallerHelper";
  const struct {
    std::vector<std::string> argv;
  } cases[] = {
      {{remover, "--root-prefix", "/"}},
      {{remover, "--root-prefix", ""}},
      {{remover, "--root-prefix", "relative"}},
      {{remover, "--root-prefix", open}},
      {{remover, "--root-prefix", prefix_ + "/link"}},
      {{remover, "--root-prefix", prefix_ + "/../tmp"}},
      {{"/usr/bin/env", "PKEXEC_UID=1000", remover, "--root-prefix", prefix_}},
      {{kInstaller + "/Contents/Helpers/corvane-bless", kInstaller, "--root-prefix", open}},
  };
  for (const auto& c : cases) {
    auto run = ProcessRunner::run(c.argv.front(), std::vector<std::string>(c.argv.begin() + 1, c.argv.end()));
    EXPECT_NE(run.terminationStatus, 0) << c.argv.back();
    EXPECT_THAT(run.standardError, HasSubstr("--root-prefix")) << c.argv.back();
  }
  EXPECT_FALSE(fs::exists(under("/usr"))) << "nothing may be written";
  EXPECT_FALSE(fs::exists(open + "/usr"));
}

}  // namespace
