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
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/inotify.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "RootTestSupport.h"
#include "installer/bless/Bless.h"
#include "platform/foundation/ProcessRunner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::foundation::ProcessRunner;
using ::testing::ElementsAre;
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

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// The threads of a process.
std::size_t taskCount(pid_t pid) {
  std::error_code error;
  fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  return error ? 0 : static_cast<std::size_t>(std::distance(tasks, fs::directory_iterator()));
}

// Whether `condition` comes to hold within 10 s.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// The refusals the helper's log counts without a line of their own.
std::size_t countedRefusals(const std::string& log) {
  static const std::regex count("Connection refused: ([0-9]+) more refusals of uid -?[0-9]+ in the last second\n");
  std::size_t total = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), count), end; it != end; ++it) total += std::stoul((*it)[1]);
  return total;
}

// "<first>x<count>,<first+1>x<count>,..." for `users` users: the argument of the client's --as.
std::string usersArgument(uid_t first, int users, int count) {
  std::string text;
  for (int i = 0; i < users; ++i) text += (i ? "," : "") + std::to_string(first + static_cast<uid_t>(i)) + "x" + std::to_string(count);
  return text;
}

// A pids cgroup of this test's own, where the machine lets root make one: in a hierarchy with
// the pids controller (cgroup v1), or in a cgroup2 hierarchy that delegates it. Whatever it holds
// is killed, and it is removed, when it goes.
class PidsGroup {
 public:
  static PidsGroup make() {
    PidsGroup group;
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::vector<std::string> hierarchies;
    for (std::string line; std::getline(mountinfo, line);) {
      const auto separator = line.find(" - ");
      if (separator == std::string::npos) continue;
      std::istringstream left(line.substr(0, separator)), right(line.substr(separator + 3));
      std::string id, parent, device, root, point, type, source, options;
      left >> id >> parent >> device >> root >> point;
      right >> type >> source >> options;
      if (type == "cgroup2" && (" " + readFile(point + "/cgroup.controllers")).find(" pids") != std::string::npos) {
        std::ofstream(point + "/cgroup.subtree_control") << "+pids";
        hierarchies.push_back(point);
      } else if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
        hierarchies.push_back(point);
      }
    }
    for (const auto& hierarchy : hierarchies) {
      const std::string path = hierarchy + "/corvane-test-" + std::to_string(::getpid());
      if (::mkdir(path.c_str(), 0755) != 0) {
        group.why += path + ": " + std::strerror(errno) + "; ";
        continue;
      }
      if (fs::exists(path + "/pids.max")) {
        group.path = path;
        return group;
      }
      ::rmdir(path.c_str());
      group.why += path + ": no pids.max; ";
    }
    if (hierarchies.empty()) group.why = "no hierarchy with the pids controller is mounted";
    return group;
  }
  PidsGroup(PidsGroup&& other) noexcept : path(std::exchange(other.path, "")), why(std::move(other.why)) {}
  PidsGroup& operator=(PidsGroup&&) = delete;
  ~PidsGroup() {
    if (path.empty()) return;
    std::istringstream members(read("cgroup.procs"));
    for (pid_t pid; members >> pid;) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int i = 0; i < 400 && ::rmdir(path.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool write(const std::string& file, const std::string& value) const {
    std::ofstream out(path + "/" + file);
    out << value << std::flush;
    return static_cast<bool>(out);
  }
  std::string read(const std::string& file) const {
    std::string text = readFile(path + "/" + file);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::string path;  // empty when none could be made
  std::string why;   // and why not

 private:
  PidsGroup() = default;
};

using corvane_test::RunningClient;

// systemd's part for the helper's socket unit: it holds the listening socket and, whenever no
// helper runs and a connection waits there, starts the helper on it (fd 3, LISTEN_FDS=1,
// LISTEN_PID its pid). The helper's standard error goes to `errorFile`.
class SocketActivation {
 public:
  SocketActivation(const std::string& socketPath, std::vector<std::string> helper, const std::string& errorFile) {
    fs::create_directories(fs::path(socketPath).parent_path());
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), std::min(socketPath.size(), sizeof address.sun_path - 1));
    if (::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath.c_str(), 0666) != 0 || ::listen(listening_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on " << socketPath << ": " << std::strerror(errno);
      return;
    }
    // The shell gives the helper its own pid as LISTEN_PID, then becomes it.
    arguments_ = {"/bin/sh", "-c", "LISTEN_PID=$$ exec \"$0\" \"$@\""};
    arguments_.insert(arguments_.end(), helper.begin(), helper.end());
    // The helper may start dozens of times in one test, and nobody reads its standard error: a
    // sanitizer's leak check at each of its ends would only slow the test down.
    std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0";
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("ASAN_OPTIONS=")) {
        sanitizer = std::string(text) + ":detect_leaks=0";
      } else if (!text.starts_with("LISTEN_")) {
        environment_.emplace_back(text);
      }
    }
    environment_.push_back(sanitizer);
    environment_.push_back("LISTEN_FDS=1");
    errorFd_ = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    watcher_ = std::thread([this] { watch(); });
  }
  ~SocketActivation() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (listening_ >= 0) ::close(listening_);
    if (errorFd_ >= 0) ::close(errorFd_);
  }
  int starts() const { return starts_.load(); }

 private:
  void watch() {
    std::vector<char*> argv, envp;
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : environment_) envp.push_back(entry.data());
    envp.push_back(nullptr);
    while (!stop_) {
      pollfd waiting{listening_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) != 1) continue;
      const pid_t helper = ::fork();
      if (helper == 0) {
        ::dup2(errorFd_, 2);
        if (listening_ == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listening_, 3) != 3) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      ASSERT_GT(helper, 0);
      ++starts_;
      // Until it ends: a connection that waits meanwhile is its to take.
      const int ended = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
      for (pollfd done{ended, POLLIN, 0}; !stop_ && ::poll(&done, 1, 100) != 1;) {
      }
      if (stop_) ::kill(helper, SIGKILL);
      ::waitpid(helper, nullptr, 0);
      ::close(ended);
    }
  }

  int listening_ = -1;
  int errorFd_ = -1;
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  std::atomic<bool> stop_{false};
  std::atomic<int> starts_{0};
  std::thread watcher_;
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
  // corvane-bless writes the pid file once it has forked, perhaps before the child has run the
  // helper: it names the helper once the exec has happened.
  std::string program;
  EXPECT_TRUE(eventually([&] {
    std::error_code error;
    program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    return program == paths_.helperProgram();
  })) << program;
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
    EXPECT_THAT(added, HasSubstr("Connection refused: " + c.refusal)) << c.name;
  }
  // None of those counted, and none was logged as checked: the helper still serves the real
  // installer, whose check is logged with its connection.
  EXPECT_THAT(helperLog(), ::testing::Not(HasSubstr("Received connection")));
  EXPECT_THAT(helperLog(), ::testing::Not(HasSubstr("Verifying client signature")));
  EXPECT_EQ(client(kSignedClient, install), "reply false\n");
  const std::string log = helperLog();
  const auto checked = log.find("\tVerifying client signature\n");
  ASSERT_NE(checked, std::string::npos);
  EXPECT_NE(log.find("\tReceived connection\n", checked), std::string::npos);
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
  // Its check is done (it would never end, were the FIFO waited on) before the installer comes.
  for (int i = 0; i < 1000 && helperLog().find("Connection refused: could not get signing information") == std::string::npos; ++i) {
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

// The bounds on served connections, with the genuine client opening each connection as another
// user; where a pids cgroup can be made, with the helper in one of 100 tasks, as its unit's
// TasksMax puts it, and then at the limit itself.
TEST_F(RootPrograms, ServedConnectionsAreBoundedPerUserAndInAllAndTheHelperStaysUpAtItsTaskLimit) {
  ASSERT_EQ(bless().terminationStatus, 0);
  const pid_t helper = helperPid();
  auto group = PidsGroup::make();
  if (group.path.empty()) {
    std::cout << "no pids cgroup can be made here, so the helper runs without a task limit: " << group.why << "\n";
  } else {
    ASSERT_TRUE(group.write("pids.max", "100"));
    ASSERT_TRUE(group.write("cgroup.procs", std::to_string(helper)));
  }
  const std::string bogus = "/nonexistent/" APP_BUNDLE_NAME;
  auto as = [&](const std::string& users) {
    return RunningClient::start({kSignedClient, paths_.socket(), "--as", users, "install", bogus, "hold"});
  };
  auto next = [](RunningClient& client, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(client.line());
    return lines;
  };
  const std::string refusedPerUser = "Connection refused: too many connections of one user\n";
  const std::string refusedInAll = "Connection refused: too many connections\n";

  // One user, one connection after another: its two are served, its next three refused.
  auto first = as("20000x5");
  EXPECT_THAT(next(first, 5), ElementsAre("reply false", "reply false", "closed", "closed", "closed"));
  EXPECT_EQ(occurrences(helperLog(), refusedPerUser), 3u);
  // Fifteen more users take the other thirty places.
  std::vector<RunningClient> others;
  for (uid_t users = 0; users < 3; ++users) others.push_back(as(usersArgument(20001 + users * 5, 5, 2)));
  for (auto& other : others) EXPECT_EQ(next(other, 10), std::vector<std::string>(10, "reply false"));
  const std::size_t threads = taskCount(helper);

  // All places taken: another user is answered at once, with a refusal; then more users hold
  // connections, 150 in all. No thread is added, and the helper stays up.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client(kSignedClient, {"--as", "20016x3", "install", bogus}), "closed\nclosed\nclosed\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::vector<RunningClient> late;
  for (uid_t users = 0; users < 2; ++users) late.push_back(as(usersArgument(20100 + users * 8, 8, 7)));
  for (auto& one : late) EXPECT_EQ(next(one, 56), std::vector<std::string>(56, "closed"));
  // Each of those users was refused seven times in about a second: a few lines each, and the rest
  // counted in one line per user once the second is over. Every refusal is written or counted.
  std::size_t refusals = 0;
  EXPECT_TRUE(eventually([&] {
    const std::string log = helperLog();
    refusals = occurrences(log, refusedPerUser) + occurrences(log, refusedInAll) + countedRefusals(log);
    return refusals == 3u + 3u + 112u;
  })) << refusals;
  EXPECT_EQ(taskCount(helper), threads);
  EXPECT_EQ(::kill(helper, 0), 0);
  if (!group.path.empty()) {
    EXPECT_LE(std::stoi(group.read("pids.current")), 100);
  }
  for (auto& one : late) one.finish();

  // Once the first user's connections go, another user is served within 10 s.
  first.finish();
  EXPECT_TRUE(eventually([&] { return taskCount(helper) == threads - 2; })) << taskCount(helper);
  EXPECT_EQ(ProcessRunner::run("/usr/bin/timeout", std::vector<std::string>{"10", kSignedClient, paths_.socket(), "--as",
                                                                             "20016x1", "install", bogus})
                .standardOutput,
            "reply false\n");

  if (!group.path.empty()) {
    // At the task limit itself a connection's thread cannot start: that connection is refused,
    // and the helper serves the next one once there is room again.
    ASSERT_TRUE(eventually([&] { return taskCount(helper) == threads - 2; }));
    ASSERT_TRUE(group.write("pids.max", group.read("pids.current")));
    EXPECT_EQ(client(kSignedClient, {"--as", "20017x1", "install", bogus}), "closed\n");
    EXPECT_THAT(helperLog(), HasSubstr("Connection refused: could not start a thread: "));
    ASSERT_TRUE(group.write("pids.max", "100"));
    EXPECT_EQ(client(kSignedClient, {"--as", "20017x1", "install", bogus}), "reply false\n");
  }

  EXPECT_EQ(::kill(helper, 0), 0);
  for (auto& other : others) other.finish();
}

// The helper ends whenever its last connection does, and systemd starts it again for the next
// one: a user whose genuine client connects over and over ends it again and again. None of
// another user's installs may be lost to that.
TEST_F(RootPrograms, AnotherUsersClientInALoopCostsNoInstallItsAnswer) {
  SocketActivation systemd(paths_.socket(), {kInstaller + "/Contents/Helpers/com.corvane.InstallerHelper", "--root-prefix", prefix_},
                           home_ + "/helper.stderr");
  std::atomic<bool> stop{false};
  std::atomic<int> loops{0};
  std::thread looping([&] {
    while (!stop) {
      ProcessRunner::run(kSignedClient, std::vector<std::string>{paths_.socket(), "--as", "20001x1", "install", "/nonexistent/" APP_BUNDLE_NAME});
      ++loops;
    }
  });
  int answered = 0;
  std::vector<std::string> lost;
  for (int i = 0; i < 30; ++i) {
    const std::string output = client(kSignedClient, {"--as", "20002x1", "install", kApp});
    if (output == "reply true\n") {
      ++answered;
    } else {
      lost.push_back(output);
    }
  }
  stop = true;
  looping.join();
  EXPECT_EQ(answered, 30) << ::testing::PrintToString(lost);
  // The loop did end the helper, over and over, while the installs ran.
  EXPECT_GT(systemd.starts(), 2) << loops.load() << " loops";
  EXPECT_TRUE(fs::exists(under("/opt/corvane/" APP_BUNDLE_NAME "/app-data")));
}

// A caller names the remover through its own view of the file system (here /proc/<pid>/root of a
// process of its own; a bind mount in a namespace of its own works the same): the helper opens
// nothing there the caller could not open itself.
TEST_F(RootPrograms, ARemoverPathToARootOnlyFileIsNotOpenedForAnotherUser) {
  SocketActivation systemd(paths_.socket(), {kInstaller + "/Contents/Helpers/com.corvane.InstallerHelper", "--root-prefix", prefix_},
                           home_ + "/helper.stderr");
  const std::string bundle = prefix_ + "/secret.app";
  const std::string secret = bundle + "/Contents/Resources/com.corvane.RemoveInstallerHelper";
  fs::create_directories(fs::path(secret).parent_path());
  std::ofstream(secret) << "root's only";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN), 0);
  auto opened = [&] {
    char events[4096];
    return ::read(watch, events, sizeof events) > 0;
  };
  auto user = RunningClient::start({"/bin/cat"}, false, 20003);
  const std::string path = "/proc/" + std::to_string(user.pid) + "/root" + bundle;
  // The user may look the file up, not open it. (The install after the removal is answered once
  // the removal has been dealt with, and keeps the client, and its connection, until then.)
  const std::string bogus = "/nonexistent/" APP_BUNDLE_NAME;
  ASSERT_EQ(client(kSignedClient, {"--as", "20003x1", "remove", path, "install", bogus}), "sent\nreply false\n");
  EXPECT_EQ(occurrences(helperLog(), "\tFailed to create static security code\n"), 1u) << helperLog();
  EXPECT_THAT(helperLog(), HasSubstr("\tVerifying code signature: " + path + "/Contents/Resources/com.corvane.RemoveInstallerHelper\n"));
  EXPECT_FALSE(opened());
  // Root's own request does open it (and finds no signature): the watch sees opens.
  ASSERT_EQ(client(kSignedClient, {"remove", path, "install", bogus}), "sent\nreply false\n");
  EXPECT_EQ(occurrences(helperLog(), "\tFailed to validate signature\n"), 1u) << helperLog();
  EXPECT_TRUE(opened());
  user.finish();
  ::close(watch);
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
