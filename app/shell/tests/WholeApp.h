// What the whole-app tests share: starting programs with the test's environment, waiting for
// them and for conditions by the clock, laying out a folder in which one app runs beside others
// (the program linked in, its own Info.plist, its own XDG folders), starting the window manager,
// and telling a clean end from a crash.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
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

// What is wrong with an app's end, one line each: how it ended when it should have ended by
// `signal` (its default disposition, taken after the app's own handling), a crash marker its crash
// reporter left, and the reports of the sanitizers and of the C library's heap checks in its
// output. Empty for a clean end.
inline std::string faultsAtEnd(const std::optional<int>& status, int signal, const fs::path& crashMarker,
                               const std::string& output) {
  std::string faults;
  if (!status || !WIFSIGNALED(*status) || WTERMSIG(*status) != signal) faults += describeStatus(status) + "\n";
  if (fs::exists(crashMarker)) faults += "crash marker: " + readFile(crashMarker) + "\n";
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error",
                             "WARNING: ThreadSanitizer", "free(): ", "malloc(): ", "double free", "corrupted"}) {
    if (output.find(report) != std::string::npos) faults += std::string("reported: ") + report + "\n";
  }
  return faults;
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

}  // namespace app::shell::testing
