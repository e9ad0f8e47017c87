#pragma once

// What the agent reads of and writes to the machine: where the app it belongs to is installed,
// the app's running processes, and the URL-scheme handler files of the desktop.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/AgentTypes.h"

namespace agent {

// The app bundle holding this agent: `<folder of agentExecutable>/../../../Corvane`, canonical,
// when that file is executable; nothing otherwise.
std::optional<std::filesystem::path> installedApp(const std::filesystem::path& agentExecutable);

// A file URL for a path (characters outside the URL's safe set percent-encoded) and back.
URL fileURL(const std::filesystem::path& path);
std::optional<std::filesystem::path> pathOfFileURL(const URL& url);

// Our user's processes whose executable is `app`, as running applications of `bundleIdentifier`:
// the process `firstPid` (the bus name's owner) first, then the others by process id. A zombie
// counts as terminated; what Linux cannot tell stays "unknown" or false.
std::vector<RunningApplication> runningApplications(const std::filesystem::path& app, const std::string& bundleIdentifier,
                                                    std::optional<unsigned> firstPid, const std::string& localizedName,
                                                    const std::filesystem::path& proc = "/proc");

// The app's processes as `runningApplications` lists them, remembered between looks. Every request
// the agent hands on asks whether the app runs, and reading the whole process table each time
// costs more than the rest of the request. The processes the last full scan found are checked
// again on each look (program, user, state); the table is read in full again when none of them
// runs the app any more, or when the bus name's owner is not among them. So an app that was not
// running is always looked for afresh, and a new owner is always found.
class AppProcesses {
 public:
  explicit AppProcesses(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}

  std::vector<RunningApplication> find(const std::filesystem::path& app, const std::string& bundleIdentifier,
                                       std::optional<unsigned> firstPid, const std::string& localizedName);

 private:
  std::filesystem::path proc_;
  std::mutex mutex_;
  std::filesystem::path app_;
  std::vector<std::int64_t> known_;
};

// The desktop entry that makes `executable` the handler of `scheme` URLs.
std::string desktopEntryText(const std::filesystem::path& executable, std::string_view scheme);

// The name of that entry's file.
inline constexpr std::string_view desktopFileName = "corvane-agent.desktop";

// Writes the entry to `<dataHome>/applications/corvane-agent.desktop` and makes it the default for
// `x-scheme-handler/<scheme>` in `<configHome>/mimeapps.list`, unless the list already names
// another program for it. Other lines of the list stay as they are. Files are replaced atomically.
std::expected<void, std::string> registerSchemeHandler(const std::filesystem::path& dataHome,
                                                       const std::filesystem::path& configHome,
                                                       const std::filesystem::path& executable, std::string_view scheme);

// The list's text with the default added as above (the text unchanged when it names any handler).
std::string withSchemeDefault(const std::string& mimeapps, std::string_view scheme);

// $XDG_DATA_HOME and $XDG_CONFIG_HOME, else ~/.local/share and ~/.config.
std::filesystem::path dataHome();
std::filesystem::path configHome();

}  // namespace agent
