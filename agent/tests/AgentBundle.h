#pragma once

// The agent program beside a stand-in app, on the test's private session bus: a copy of the app
// bundle in a temporary folder, with the agent inside it, its own Info.plist files (free ports,
// own origin, a short time-out), and the stand-in at the copy's `Corvane` path, so the peer checks
// pass without any override. Shared by the program's tests and its stress test.

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "BundleFiles.h"
#include "Listening.h"
#include "Ports.h"
#include "platform/foundation/PropertyList.h"

extern char** environ;

namespace agent::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string origin = "http://127.0.0.1:47810";

inline std::string read(const fs::path& file) { return testing::readText(file); }

// The bundle copy and the processes started from it.
class Bundle {
 public:
  // `ports`: the configured port list, by default a taken port and then `port`.
  explicit Bundle(std::string timeout = "0.3", std::string name = "bundle", std::string ports = "")
      : root_(fs::temp_directory_path() / ("agent-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    const fs::path agentDir = root_ / "app" / "Contents" / "LoginItems" / "CorvaneAgent";
    fs::create_directories(agentDir);
    fs::copy_file(CORVANE_AGENT_PROGRAM, agentDir / "corvane-agent");
    fs::copy_file(CORVANE_FAKE_APP_PROGRAM, root_ / "app" / "Corvane");
    auto dictionary = platform::foundation::readPlistDictionary(fs::path(CORVANE_AGENT_PROGRAM).parent_path() /
                                                                "Contents" / "Info.plist");
    dictionary["XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS"] = std::string("com.corvane.Corvane.test");
    dictionary["XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT"] = std::string("com.corvane.CorvaneAgent.test");
    dictionary["XCCONFIG_LOCAL_WEB_SERVER_PORTS"] =
        ports.empty() ? std::to_string(held_.port) + "," + std::to_string(port) : ports;
    dictionary["XCCONFIG_APP_URL"] = origin;
    dictionary["XCCONFIG_URL_SCHEME"] = std::string("corvanetest");
    dictionary["XCCONFIG_SENTRY_DSN_MACOS"] = std::string();
    dictionary["CORVANE_AGENT_REQUEST_TIMEOUT"] = timeout;
    writePlist(agentDir / "Contents" / "Info.plist", dictionary);
    writePlist(root_ / "app" / "Contents" / "Info.plist", dictionary);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("CORVANE_FAKE_APP_LOG", appLog().c_str(), 1);
  }
  ~Bundle() {
    for (pid_t pid : std::vector<pid_t>(running_)) stop(pid);
    // An app the agent started is not our child: found by its program.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      std::error_code linkError;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
      if (!linkError && exe.string().starts_with(root_.string())) ::kill(std::stoi(entry.path().filename()), SIGKILL);
    }
    fs::remove_all(root_);
  }

  fs::path agentProgram() const { return root_ / "app" / "Contents" / "LoginItems" / "CorvaneAgent" / "corvane-agent"; }
  fs::path appLog() const { return root_ / "app.log"; }
  std::string appLogText() const { return read(appLog()); }
  // The agent's own log, written by a thread of its own (lines follow shortly).
  std::string agentLogText() const {
    std::string log;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "state", error)) {
      if (entry.path().filename() == "agent.log") log += read(entry.path());
    }
    return log;
  }
  fs::path root() const { return root_; }

  // Starts a program of the bundle; its standard error (and that of what it starts) is appended
  // to errors() so that a sanitizer's reports can be read. Nothing it starts holds the test's own
  // output open.
  pid_t start(const fs::path& program, std::vector<std::string> arguments = {}) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    running_.push_back(pid);
    return pid;
  }
  fs::path errors() const { return root_ / "stderr.log"; }
  void startApp() {
    app_ = start(root_ / "app" / "Corvane");
    ASSERT_TRUE(waitFor([&] { return appLogText().find("ready") != std::string::npos; }));
  }
  void startAgent() {
    agent_ = start(agentProgram());
    // This test's own agent, found by its process.
    ASSERT_TRUE(waitFor([&] { return testing::listensOn(agent_, port); }));
    httplib::Client client("127.0.0.1", port);
    ASSERT_TRUE(client.Options("/", {{"Origin", origin}}));
  }
  // Waits for a process of ours to end; its exit status, or -1.
  int wait(pid_t pid, std::chrono::milliseconds limit = 10s) {
    int status = -1;
    if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
    std::erase(running_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    const int status = wait(pid, 5s);
    if (status == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      std::erase(running_, pid);
    }
    return status;
  }
  pid_t agentPid() const { return agent_; }
  pid_t appPid() const { return app_; }

  httplib::Result get(const std::string& path, httplib::Headers headers = {{"Origin", origin}}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20);
    return client.Get(path.c_str(), headers);
  }

  testing::HeldPort held_;  // the first configured port, taken: the agent moves on to the next
  const std::uint16_t port = testing::freePort();

 private:
  fs::path root_;
  std::vector<pid_t> running_;
  pid_t agent_ = -1;
  pid_t app_ = -1;
};

inline int requestsSeen(const std::string& log) {
  int count = 0;
  for (std::size_t at = log.find("request: "); at != std::string::npos; at = log.find("request: ", at + 1)) ++count;
  return count;
}

// Whether the bundle's agent name has an owner on the test's session bus. An agent opens its port
// a moment before it owns its name: a scheme URL handed over in between finds no agent to take it,
// and the program that hands it over becomes the agent itself (the first agent then leaves).
inline bool agentOwnsItsName() {
  FILE* reply = ::popen("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus.NameHasOwner string:com.corvane.CorvaneAgent.test 2>/dev/null",
                        "r");
  if (reply == nullptr) return false;
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, reply) != nullptr) text += buffer;
  return ::pclose(reply) == 0 && text.find("boolean true") != std::string::npos;
}

// The first URL of an agent's life waits 3 s for the app to resume; a scheme URL takes that wait
// here, so the pages after it are answered at once. It is handed over once the agent owns its name.
inline void handOverFirstURL(Bundle& bundle) {
  ASSERT_TRUE(waitFor(agentOwnsItsName, 20s)) << "the agent never took its bus name";
  const pid_t forward = bundle.start(bundle.agentProgram(), {"--handle-url", "corvanetest://sign?c=1"});
  EXPECT_EQ(bundle.wait(forward), 0);
  EXPECT_TRUE(waitFor([&] { return bundle.appLogText().find("request: corvanetest://sign?c=1 scheme") != std::string::npos; }));
}

inline int launches(const std::string& log) {
  int count = 0;
  for (std::size_t at = log.find("args:"); at != std::string::npos; at = log.find("args:", at + 1)) ++count;
  return count;
}

// `count` pages at once; their answer bodies (empty for no answer) and the slowest wait.
struct Pages {
  std::vector<std::string> bodies;
  std::chrono::milliseconds slowest{0};
};
inline Pages askAtOnce(Bundle& bundle, int count, const std::string& prefix = "/p") {
  Pages pages;
  pages.bodies.resize(static_cast<std::size_t>(count));
  std::vector<std::chrono::milliseconds> waits(static_cast<std::size_t>(count));
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      const auto begin = std::chrono::steady_clock::now();
      auto result = bundle.get(prefix + std::to_string(i));
      waits[static_cast<std::size_t>(i)] =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
      if (result) pages.bodies[static_cast<std::size_t>(i)] = result->body;
    });
  }
  for (auto& client : clients) client.join();
  for (const auto wait : waits) pages.slowest = std::max(pages.slowest, wait);
  return pages;
}

inline bool allAre(const std::vector<std::string>& bodies, const std::string& body) {
  return std::all_of(bodies.begin(), bodies.end(), [&](const std::string& b) { return b == body; });
}

}  // namespace agent::testing
