#include "shared/install/DesktopEntry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace shared {

namespace {

void say(const InstallLog& log, InstallLogType type, const std::string& line) {
  if (log) log(type, line);
}

// A bus name of two or more elements of letters, digits, "_" and "-", none starting with a digit.
bool isBusName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') return false;
  int elements = 1;
  bool atStart = true;
  for (const char c : name) {
    if (c == '.') {
      if (atStart) return false;
      ++elements;
      atStart = true;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && !atStart)) return false;
    atStart = false;
  }
  return elements >= 2;
}

// The program's path as one argument of an Exec line, which both desktop entries and D-Bus
// activation files split like a shell. Characters that would need escaping are refused instead.
std::expected<std::string, std::string> execArgument(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected("not an absolute path: " + path);
  bool plain = true;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::strchr("\"`$\\%'", c) != nullptr) {
      return std::unexpected("a path an Exec line cannot carry as it is: " + path);
    }
    if (std::strchr(" \t<>~|&;*?#()", c) != nullptr) plain = false;
  }
  return plain ? path : "\"" + path + "\"";
}

std::expected<std::string, std::string> checked(std::string_view identifier, const std::string& program) {
  if (!isBusName(identifier)) return std::unexpected("not a bus name: " + std::string(identifier));
  return execArgument(program);
}

std::expected<std::string, std::string> activationText(std::string_view identifier, const std::string& program) {
  auto exec = checked(identifier, program);
  if (!exec) return exec;
  return fmt::format("[D-BUS Service]\nName={}\nExec={} hidden\n", identifier, *exec);
}

bool isRegularOrMissing(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

// Writes `text` beside `path` and moves it in place, mode 0644.
bool writeFileInPlace(const std::string& path, const std::string& text, const InstallLog& log) {
  if (!isRegularOrMissing(path)) {
    say(log, InstallLogType::error, "Not replacing " + path + ": it is not a regular file");
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (error) {
    say(log, InstallLogType::error, "Failed to create the folder of " + path + ": " + error.message());
    return false;
  }
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    say(log, InstallLogType::error, "Failed to write " + path + ": " + std::strerror(errno));
    return false;
  }
  bool written = ::fchmod(fd, 0644) == 0;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t got = ::write(fd, text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    written = got > 0;
    if (written) done += static_cast<std::size_t>(got);
  }
  written = ::fsync(fd) == 0 && written;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    say(log, InstallLogType::error, "Failed to write " + path + ": " + std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Runs a cache tool of the system, when it is installed, with a minimal environment and waits.
void runTool(const char* program, const std::vector<std::string>& arguments) {
  if (::access(program, X_OK) != 0) return;
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void refreshCaches(const std::string& dataFolder) {
  runTool("/usr/bin/update-desktop-database", {"-q", dataFolder + "/applications"});
  // The icon cache belongs to a theme folder with its index; a bare folder gets none.
  const std::string hicolor = dataFolder + "/icons/hicolor";
  if (::access((hicolor + "/index.theme").c_str(), F_OK) == 0) {
    runTool("/usr/bin/gtk-update-icon-cache", {"-q", "-f", hicolor});
  }
}

}  // namespace

std::string InstalledApp::name() const {
  std::string base = std::filesystem::path(bundlePath).filename().string();
  if (base.ends_with(".app")) base.resize(base.size() - 4);
  return base;
}

std::string InstalledApp::programPath() const { return bundlePath + "/" + name(); }

DesktopIntegrationPaths desktopIntegrationPaths(const std::string& dataFolder, std::string_view identifier) {
  const std::string id(identifier);
  return {dataFolder + "/applications/" + id + ".desktop", dataFolder + "/icons/hicolor/scalable/apps/" + id + ".svg",
          dataFolder + "/dbus-1/services/" + id + ".service"};
}

std::string userDataFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') return data;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::string(home) + "/.local/share";
  return {};
}

std::expected<std::string, std::string> desktopEntryText(const InstalledApp& app) {
  auto exec = checked(app.identifier, app.programPath());
  if (!exec) return exec;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=Approve sign-ins with the profiles kept on this device\n"
      "Icon={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "Categories=Utility;Security;\n",
      app.name(), app.identifier, *exec);
}

std::expected<std::string, std::string> activationFileText(const InstalledApp& app) {
  return activationText(app.identifier, app.programPath());
}

bool installDesktopIntegration(const InstalledApp& app, const std::string& dataFolder, const InstallLog& log) {
  const auto entry = desktopEntryText(app);
  const auto activation = activationFileText(app);
  if (!entry || !activation) {
    say(log, InstallLogType::error, "No desktop entry for the app: " + (entry ? activation.error() : entry.error()));
    return false;
  }
  std::ifstream iconFile(app.bundlePath + std::string(kBundleIconPath), std::ios::binary);
  const std::string icon((std::istreambuf_iterator<char>(iconFile)), std::istreambuf_iterator<char>());
  if (!iconFile.good() && !iconFile.eof()) {
    say(log, InstallLogType::error, "Failed to read the app's icon in " + app.bundlePath);
    return false;
  }
  const auto paths = desktopIntegrationPaths(dataFolder, app.identifier);
  bool written = true;
  if (icon.empty()) {
    say(log, InstallLogType::error, "The app carries no icon: " + app.bundlePath + std::string(kBundleIconPath));
    written = false;
  } else {
    written = writeFileInPlace(paths.icon, icon, log);
  }
  written = writeFileInPlace(paths.activation, *activation, log) && written;
  // The entry goes last: the menu shows nothing that cannot start yet.
  written = written && writeFileInPlace(paths.entry, *entry, log);
  refreshCaches(dataFolder);
  say(log, written ? InstallLogType::standard : InstallLogType::error,
      (written ? "Wrote the desktop entry " : "Failed to write the desktop entry ") + paths.entry);
  return written;
}

bool removeDesktopIntegration(std::string_view identifier, const std::string& dataFolder, const InstallLog& log) {
  const auto paths = desktopIntegrationPaths(dataFolder, identifier);
  bool removed = true;
  for (const std::string* path : {&paths.entry, &paths.activation, &paths.icon}) {
    if (!isRegularOrMissing(*path)) {
      say(log, InstallLogType::error, "Not removing " + *path + ": it is not a regular file");
      removed = false;
    } else if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      say(log, InstallLogType::error, "Failed to remove " + *path + ": " + std::strerror(errno));
      removed = false;
    }
  }
  refreshCaches(dataFolder);
  return removed;
}

std::vector<std::string> sessionServiceFolders() {
  std::vector<std::string> folders;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    folders.push_back(std::string(runtime) + "/dbus-1/services");
  }
  if (const std::string data = userDataFolder(); !data.empty()) folders.push_back(data + "/dbus-1/services");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') folders.push_back(dir + "/dbus-1/services");
    start = end + 1;
  }
  return folders;
}

bool activationStartsProgram(std::string_view identifier, const std::string& program) {
  const auto wanted = activationText(identifier, program);
  if (!wanted) return false;
  for (const auto& folder : sessionServiceFolders()) {
    const std::string path = folder + "/" + std::string(identifier) + ".service";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size > 4096) return false;
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return text == *wanted;
  }
  return false;
}

}  // namespace shared
