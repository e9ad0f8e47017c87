/*
 * Ties the agent to the desktop system: it locates the installed application, finds its running
 * processes through /proc, converts between paths and file URLs, and registers the agent as
 * handler of a URL scheme. A process is recognised by the target of its exe link, and the list
 * found by a full scan is kept under a mutex so that later searches can recheck just those
 * processes. Registration writes a desktop entry and then, if the scheme has no default yet, adds
 * one to the user's mimeapps.list.
 */
#include "agent/System.h"

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace agent {
namespace fs = std::filesystem;

namespace {

// More than any process status or list of default handlers holds.
constexpr std::size_t kMaxReadSize = 4u << 20;

// A regular file's bytes (a link to one is followed); anything else there, such as a FIFO that
// would hold up the agent's start, is never waited on.
std::expected<std::string, platform::foundation::BoundedFileError> readFile(const fs::path& path) {
  return platform::foundation::readRegularFile(path, kMaxReadSize, platform::foundation::FinalLink::follow);
}

bool writeAtomically(const fs::path& file, const std::string& text) {
  std::error_code error;
  // The error is not looked at here: without the folder the write below fails, and that is what
  // the caller is told.
  fs::create_directories(file.parent_path(), error);
  return platform::foundation::writeFileAtomically(file, text, 0644).has_value();
}

fs::path fromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // Only an absolute path counts. An unset, empty or relative value gives the fallback under HOME,
  // or under / when HOME is unset.
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / fallback;
}

// A process's state letter from /proc/<pid>/stat: the first field after the command's ")".
char processState(const fs::path& stat) {
  const auto text = readFile(stat);
  if (!text) return '?';
  // The command may itself hold spaces and ")", so the search runs from the end: in "12 (a) b) S
  // 1" the last ")" is the one after b, and two places on stands S.
  const auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return '?';
  return (*text)[close + 2];
}

}  // namespace

std::optional<fs::path> installedApp(const fs::path& agentExecutable) {
  std::error_code error;
  // An agent at /opt/x/a/b/c/agent gives /opt/x/Corvane. Links are resolved because appProcess
  // compares the path byte for byte with a process's exe link, which holds the resolved path. A
  // missing file sets the error.
  const fs::path app = fs::canonical(agentExecutable.parent_path() / ".." / ".." / ".." / "Corvane", error);
  if (error || !fs::is_regular_file(app, error) || ::access(app.c_str(), X_OK) != 0) return std::nullopt;
  return app;
}

URL fileURL(const fs::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text = "file://";
  // The byte must be unsigned, or one above 127 could give a negative index into hex. Each byte of
  // a UTF-8 character is escaped by itself: é becomes %C3%A9.
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += hex[c >> 4];
      text += hex[c & 15];
    }
  }
  return *URL::parse(text);
}

std::optional<fs::path> pathOfFileURL(const URL& url) {
  if (url.scheme != "file") return std::nullopt;
  std::string_view rest(url.absoluteString);
  rest.remove_prefix(std::string_view("file://").size());
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      path += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return fs::path(path);
}

namespace {

// The process `name` (a folder of `proc`) as a running application, when it is ours and runs `app`.
// `target` is a buffer one byte longer than the app's path.
std::optional<RunningApplication> appProcess(const fs::path& proc, const std::string& name, const fs::path& app,
                                             const std::string& bundleIdentifier, const std::string& localizedName,
                                             std::string& target) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string& wanted = app.native();
  const fs::path folder = proc / name;
  const std::string exe = folder.string() + "/exe";
  // readlink cuts a long target to the buffer without an error, and the spare byte makes that
  // visible. For /opt/Corvane (12 bytes) the buffer has 13, so /opt/Corvane2, or the same path
  // with " (deleted)" after it, returns 13 and is refused. With a buffer of 12 both would look
  // equal. A failed call returns -1 and is refused too.
  const ssize_t length = ::readlink(exe.c_str(), target.data(), target.size());
  if (length != static_cast<ssize_t>(wanted.size()) || target.compare(0, wanted.size(), wanted) != 0) {
    return std::nullopt;
  }
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0 || info.st_uid != ::getuid()) return std::nullopt;
  RunningApplication running;
  running.bundleIdentifier = bundleIdentifier;
  running.bundleURL = fileURL(app.parent_path()).absoluteString;
  running.executableURL = fileURL(app).absoluteString;
  running.localizedName = localizedName;
  running.processIdentifier = std::stoll(name);
  // A status that cannot be read gives '?', which counts as still running.
  const char state = processState(folder / "stat");
  running.isTerminated = state == 'Z' || state == 'X' || state == 'x';
  running.isFinishedLaunching = !running.isTerminated;
  return running;
}

void ownerFirst(std::vector<RunningApplication>& found, std::optional<unsigned> firstPid) {
  std::sort(found.begin(), found.end(), [&](const RunningApplication& a, const RunningApplication& b) {
    // With firstPid 300, the processes 120, 300 and 450 come out as 300, 120, 450. If firstPid is
    // unset or not among those found, the order is simply by number.
    const bool aFirst = firstPid && a.processIdentifier == static_cast<std::int64_t>(*firstPid);
    const bool bFirst = firstPid && b.processIdentifier == static_cast<std::int64_t>(*firstPid);
    if (aFirst != bFirst) return aFirst;
    return a.processIdentifier < b.processIdentifier;
  });
}

}  // namespace

std::vector<RunningApplication> runningApplications(const fs::path& app, const std::string& bundleIdentifier,
                                                    std::optional<unsigned> firstPid, const std::string& localizedName,
                                                    const fs::path& proc) {
  std::vector<RunningApplication> found;
  std::error_code error;
  std::string target(app.native().size() + 1, '\0');
  // Each process costs one readlink: the owner is checked only for the few that run the app.
  for (const auto& entry : fs::directory_iterator(proc, error)) {
    if (auto running = appProcess(proc, entry.path().filename().string(), app, bundleIdentifier, localizedName, target)) {
      found.push_back(std::move(*running));
    }
  }
  ownerFirst(found, firstPid);
  return found;
}

std::vector<RunningApplication> AppProcesses::find(const fs::path& app, const std::string& bundleIdentifier,
                                                   std::optional<unsigned> firstPid, const std::string& localizedName) {
  const std::lock_guard lock(mutex_);
  // The kept list is used only for the same app, when it is not empty and holds firstPid if one is
  // given. Each number is checked again through appProcess, since a process may have ended and its
  // number gone to another program. If none of them is still live, a full scan follows and
  // replaces the list.
  const bool ownerKnown = !firstPid || std::ranges::find(known_, static_cast<std::int64_t>(*firstPid)) != known_.end();
  if (app == app_ && !known_.empty() && ownerKnown) {
    std::vector<RunningApplication> found;
    std::string target(app.native().size() + 1, '\0');
    for (const std::int64_t pid : known_) {
      if (auto running = appProcess(proc_, std::to_string(pid), app, bundleIdentifier, localizedName, target)) {
        found.push_back(std::move(*running));
      }
    }
    if (std::ranges::any_of(found, [](const RunningApplication& running) { return !running.isTerminated; })) {
      ownerFirst(found, firstPid);
      return found;
    }
  }
  auto found = runningApplications(app, bundleIdentifier, firstPid, localizedName, proc_);
  app_ = app;
  known_.clear();
  for (const auto& running : found) known_.push_back(running.processIdentifier);
  return found;
}

std::string desktopEntryText(const fs::path& executable, std::string_view scheme) {
  // The path is quoted as one argument of Exec: inside the quotes `"`, `` ` ``, `$` and `\` are
  // escaped with a backslash, then every backslash is doubled for the file's string syntax, and
  // "%" is doubled for the field codes.
  std::string quoted = "\"";
  for (char c : executable.string()) {
    // These are the two steps in one: "$" is written as two backslashes and "$", and a backslash
    // comes out as four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  quoted += "\"";
  // The "%u" is added after the quoting, so it keeps its single "%" and is filled in with the link
  // being opened.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvane Agent\n"
         "Comment=Hands sign-in links to Corvane\n"
         "Exec=" + quoted + " --handle-url %u\n"
         "MimeType=x-scheme-handler/" + std::string(scheme) + ";\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

std::string withSchemeDefault(const std::string& mimeapps, std::string_view scheme) {
  const std::string key = "x-scheme-handler/" + std::string(scheme);
  const std::string line = key + "=" + std::string(desktopFileName);
  std::vector<std::string> lines;
  std::istringstream in(mimeapps);
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  bool inDefaults = false;
  // The index just past the section's last line. If the section occurs more than once, the last
  // one counts.
  std::optional<std::size_t> defaultsEnd;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with('[')) {
      if (inDefaults) defaultsEnd = i;
      inDefaults = l == "[Default Applications]";
      continue;
    }
    if (inDefaults) {
      const auto equals = l.find('=');
      std::string name = l.substr(0, equals);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      // Any handler named here already (ours or another program's) stays.
      if (equals != std::string::npos && name == key) return mimeapps;
    }
  }
  if (inDefaults) defaultsEnd = lines.size();
  if (defaultsEnd) {
    // After the last non-empty line of the section.
    std::size_t at = *defaultsEnd;
    while (at > 0 && lines[at - 1].empty()) --at;
    // With the heading at 0, an entry at 1, a blank line at 2 and the next heading at 3, the end
    // is 3 and the line goes in at 2, so the blank line still parts the sections. The step back
    // cannot pass the section's own heading, which is not empty.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
  } else {
    // A blank line parts the new section from what is there, unless the list is empty or already
    // ends in one.
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.emplace_back("[Default Applications]");
    lines.push_back(line);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::expected<void, std::string> registerSchemeHandler(const fs::path& dataHome, const fs::path& configHome,
                                                       const fs::path& executable, std::string_view scheme) {
  // The desktop entry is written before the list, so the list is not made to name an entry that
  // failed to be written. It is rewritten on every call, which also brings in a changed executable
  // path.
  const fs::path desktop = dataHome / "applications" / desktopFileName;
  if (!writeAtomically(desktop, desktopEntryText(executable, scheme))) {
    return std::unexpected("Could not write " + desktop.string());
  }
  const fs::path list = configHome / "mimeapps.list";
  const auto read = readFile(list);
  // Only a missing list starts empty: one that cannot be read is never replaced by ours alone.
  if (!read && read.error().kind != platform::foundation::BoundedFileError::Kind::missing) {
    return std::unexpected("Could not read " + list.string() + " (" + read.error().text() + ")");
  }
  const std::string before = read.value_or("");
  const std::string after = withSchemeDefault(before, scheme);
  // withSchemeDefault returns its input untouched when the scheme has a default, so in that case
  // the user's list is not written at all.
  if (after != before && !writeAtomically(list, after)) return std::unexpected("Could not write " + list.string());
  return {};
}

fs::path dataHome() { return fromEnvironment("XDG_DATA_HOME", ".local/share"); }
fs::path configHome() { return fromEnvironment("XDG_CONFIG_HOME", ".config"); }

}  // namespace agent
