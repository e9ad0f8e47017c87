// What the whole-app tests share: starting programs with the test's environment, waiting for
// them and for conditions by the clock, laying out a folder in which one app runs beside others
// (the program linked in, its own Info.plist, its own XDG folders), starting the window manager,
// and telling a clean end from a crash.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace app::shell::testing {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A whole number above 0 from the environment variable `name`, else `fallback`: the knobs of a
// longer hunt by hand.
inline int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// The program the environment variable `name` gives (another build, for a hunt by hand), else
// `built`.
inline fs::path programOr(const char* name, const char* built) {
  const char* other = std::getenv(name);
  return fs::path(other != nullptr && *other != '\0' ? other : built);
}

// Starts a program with the test's environment plus `changes`; its output goes to `output`.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& changes, const fs::path& output) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : changes) environment[key] = value;
  std::vector<std::string> envText;
  for (const auto& [key, value] : environment) envText.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The child's wait status once it has ended within `limit`; nothing while it still runs.
inline std::optional<int> waitStatus(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> result;
  waitFor(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) result = status;
        return result.has_value();
      },
      limit);
  return result;
}

inline std::string describeStatus(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("signal ") + ::strsignal(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// A program run to its end with `changes` to the test's environment, its output added to
// `output`: how it ended ("exit 0", ...), or "did not start"; one still running after `limit` is
// killed.
inline std::string runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& changes, const fs::path& output,
                            std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const pid_t pid = spawn(program, arguments, changes, output);
  if (pid <= 0) return "did not start";
  const auto status = waitStatus(pid, limit);
  if (!status) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  return describeStatus(status);
}

// The string an Info.plist's text holds under `key`; empty when it has none.
inline std::string plistValue(const std::string& plist, const std::string& key) {
  const auto at = plist.find("<key>" + key + "</key>");
  if (at == std::string::npos) return {};
  const auto start = plist.find("<string>", at) + 8;
  return plist.substr(start, plist.find("</string>", start) - start);
}

// Lays out `root` (emptied first) for one app: `program` linked in as `root`/Corvane, beside an
// Info.plist whose bundle identifier gets `.name` at its end (so that several apps run side by
// side on one bus), and XDG folders of its own, which `environment` is pointed at. Returns the
// text of that Info.plist.
inline std::string layOutAppFolder(const fs::path& root, const fs::path& program, const std::string& name,
                                   std::map<std::string, std::string>& environment) {
  fs::remove_all(root);
  fs::create_directories(root / "Contents");
  std::error_code linked;
  fs::create_hard_link(program, root / "Corvane", linked);
  if (linked) fs::copy_file(program, root / "Corvane");
  std::string plist = readFile(program.parent_path() / "Contents" / "Info.plist");
  const std::string identifier = plistValue(plist, "XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS") + "." + name;
  const auto key = plist.find("<key>XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS</key>");
  const auto start = plist.find("<string>", key) + 8;
  plist.replace(start, plist.find("</string>", start) - start, identifier);
  std::ofstream(root / "Contents" / "Info.plist") << plist;
  const std::pair<const char*, const char*> folders[] = {{"data", "XDG_DATA_HOME"},     {"config", "XDG_CONFIG_HOME"},
                                                         {"state", "XDG_STATE_HOME"},   {"cache", "XDG_CACHE_HOME"},
                                                         {"runtime", "XDG_RUNTIME_DIR"}};
  for (const auto& [folder, variable] : folders) {
    fs::create_directories(root / folder);
    fs::permissions(root / folder, fs::perms::owner_all, fs::perm_options::replace);
    environment[variable] = (root / folder).string();
  }
  return plist;
}

// What the app left behind that says it crashed or misbehaved, one line each: a crash marker its
// crash reporter left, and the reports of the sanitizers and of the C library's heap checks in its
// output. Empty when there is none.
inline std::string faultsReported(const fs::path& crashMarker, const std::string& output) {
  std::string faults;
  if (fs::exists(crashMarker)) faults += "crash marker: " + readFile(crashMarker) + "\n";
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error",
                             "WARNING: ThreadSanitizer", "free(): ", "malloc(): ", "double free", "corrupted"}) {
    if (output.find(report) != std::string::npos) faults += std::string("reported: ") + report + "\n";
  }
  return faults;
}

// What is wrong with an app's end, one line each: how it ended when it should have ended by
// `signal` (its default disposition, taken after the app's own handling), and what it reported.
// Empty for a clean end.
inline std::string faultsAtEnd(const std::optional<int>& status, int signal, const fs::path& crashMarker,
                               const std::string& output) {
  std::string faults;
  if (!status || !WIFSIGNALED(*status) || WTERMSIG(*status) != signal) faults += describeStatus(status) + "\n";
  return faults + faultsReported(crashMarker, output);
}

// The same for an app that should have ended by itself, with exit status 0.
inline std::string faultsAtExit(const std::optional<int>& status, const fs::path& crashMarker, const std::string& output) {
  std::string faults;
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) faults += describeStatus(status) + "\n";
  return faults + faultsReported(crashMarker, output);
}

// Whether a window manager runs on the X server: it has named its check window on the root.
inline bool windowManagerRuns(xcb_connection_t* x) {
  static constexpr char kName[] = "_NET_SUPPORTING_WM_CHECK";
  auto* atom = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, sizeof(kName) - 1, kName), nullptr);
  if (atom == nullptr) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  auto* property =
      xcb_get_property_reply(x, xcb_get_property(x, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
  const bool named = property != nullptr && xcb_get_property_value_length(property) == 4;
  std::free(property);
  std::free(atom);
  return named;
}

// The 32-bit values of a window's property (windows, a process id, ...); empty when it has none.
inline std::vector<std::uint32_t> propertyNumbers(xcb_connection_t* x, xcb_window_t window, xcb_atom_t property) {
  auto* reply =
      xcb_get_property_reply(x, xcb_get_property(x, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
  std::vector<std::uint32_t> values;
  if (reply != nullptr && reply->format == 32) {
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    values.assign(data, data + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return values;
}

// A program the test starts and ends: its wait status is kept once it has ended, and it is killed
// if it still runs when the object goes (or at kill()).
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(); }

  bool start(const std::string& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& changes, const fs::path& output) {
    pid_ = spawn(program, arguments, changes, output);
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  // Whether it has ended by now.
  bool ended() {
    if (!status_) status_ = waitStatus(pid_, std::chrono::milliseconds(0));
    return status_.has_value();
  }
  // Sends `signal` unless it has ended, and gives its status once it ends within `limit`.
  std::optional<int> endBy(int signal, std::chrono::milliseconds limit) {
    if (!ended()) {
      ::kill(pid_, signal);
      status_ = waitStatus(pid_, limit);
    }
    return status_;
  }
  void kill() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A suite of whole-app tests on the X server the test runs under, with a real window manager
// (openbox) that the suite starts once, its folders below the suite's work folder. A test is
// skipped where there is no X server or no openbox.
class WholeAppSuite : public ::testing::Test {
 protected:
  // Makes `work` (below it the suite keeps everything) and starts the window manager.
  static void startDesktop(const fs::path& work) {
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
      xcb_disconnect(x);
      skipped_ = "no X server: run under xvfb-run";
      return;
    }
    x_ = x;
    work_ = work;
    fs::create_directories(work_);
    openbox_ = spawn("openbox", {"--sm-disable"},
                     {{"XDG_CONFIG_HOME", (work_ / "openbox-config").string()},
                      {"XDG_CACHE_HOME", (work_ / "openbox-cache").string()}},
                     work_ / "openbox.out");
    if (openbox_ <= 0) {
      skipped_ = "openbox is not installed (bash scripts/setup installs it)";
      return;
    }
    // The apps come up under a running window manager: it has named its check window on the root.
    wmReady_ = waitFor([x] { return windowManagerRuns(x); }, std::chrono::seconds(10));
  }
  // Ends the window manager and removes the work folder unless `keepWork`.
  static void stopDesktop(bool keepWork) {
    if (openbox_ > 0) {
      ::kill(openbox_, SIGTERM);
      ::waitpid(openbox_, nullptr, 0);
    }
    openbox_ = -1;
    if (!work_.empty() && !keepWork) fs::remove_all(work_);
    if (x_ != nullptr) xcb_disconnect(x_);
    x_ = nullptr;
  }
  void SetUp() override {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_TRUE(wmReady_) << "openbox did not start:\n" << readFile(work_ / "openbox.out");
  }

  // The suite's connection to the X server (the window manager's checks and the tests' reads).
  static inline xcb_connection_t* x_ = nullptr;
  static inline fs::path work_;
  static inline pid_t openbox_ = -1;
  static inline bool wmReady_ = false;
  static inline std::string skipped_;
};

}  // namespace app::shell::testing
