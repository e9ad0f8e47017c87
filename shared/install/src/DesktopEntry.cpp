#include "shared/install/DesktopEntry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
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

// A path as the two files can carry it: absolute, UTF-8 (both formats are UTF-8 text) and free of
// control characters (a line break would end the key's line).
std::expected<void, std::string> checkPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected("not an absolute path: " + path);
  for (std::size_t i = 0; i < path.size();) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7f) return std::unexpected("a path with a control character: " + path);
    // UTF-8: a lead byte and its continuation bytes, shortest form, no surrogates.
    std::size_t length = byte < 0x80 ? 1 : (byte & 0xe0) == 0xc0 ? 2 : (byte & 0xf0) == 0xe0 ? 3 : (byte & 0xf8) == 0xf0 ? 4 : 0;
    if (length == 0 || i + length > path.size()) return std::unexpected("a path that is not UTF-8: " + path);
    std::uint32_t code = length == 1 ? byte : byte & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(path[i + k]);
      if ((next & 0xc0) != 0x80) return std::unexpected("a path that is not UTF-8: " + path);
      code = (code << 6) | (next & 0x3f);
    }
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return std::unexpected("a path that is not UTF-8: " + path);
    }
    i += length;
  }
  return {};
}

// The key-file layer both formats share: a backslash in a value is written doubled.
std::string keyFileEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The Exec line of a desktop entry that starts `program` with no arguments. A launcher reads it
// in three layers, undone here in the reverse order: the key file's escapes, then the quoting of
// arguments (double quotes, with `"`, backquote, `$` and `\` escaped by a backslash), then field
// codes (`%%` is a percent sign).
std::string desktopExec(const std::string& program) {
  const auto quoted = [](const std::string& argument) {
    if (argument.find_first_of(" \t\"'\\><~|&;$*?#()`%") == std::string::npos) return argument;
    std::string out = "\"";
    for (const char c : argument) {
      if (std::strchr("\"`$\\", c) != nullptr) out += '\\';
      out += c;
      if (c == '%') out += '%';
    }
    return out + "\"";
  };
  // Launchers look for the program named first before they expand field codes, and the format
  // allows no `=` in it: a program whose path holds either is started by the shell instead, its
  // path an argument (where `%%` is expanded before anything runs).
  if (program.find_first_of("%=") != std::string::npos) {
    return keyFileEscaped("/bin/sh -c " + quoted("exec \"$0\"") + " " + quoted(program));
  }
  return keyFileEscaped(quoted(program));
}

// The Exec line of a D-Bus activation file. The bus daemon undoes the key file's escapes and
// then splits the line as a shell would, with no expansions: a path with anything but plain
// characters goes in single quotes, inside which every character but the quote itself stands
// for itself.
std::string activationExec(const std::string& program, std::string_view argument) {
  const bool plain = std::all_of(program.begin(), program.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._+-,:@", c) != nullptr;
  });
  std::string line;
  if (plain) {
    line = program;
  } else {
    line = "'";
    for (const char c : program) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "'";
  }
  return keyFileEscaped(line + " " + std::string(argument));
}

std::expected<void, std::string> checked(std::string_view identifier, const std::string& program) {
  if (!isBusName(identifier)) return std::unexpected("not a bus name: " + std::string(identifier));
  return checkPath(program);
}

std::expected<std::string, std::string> activationText(std::string_view identifier, const std::string& program) {
  if (auto ok = checked(identifier, program); !ok) return std::unexpected(ok.error());
  return fmt::format("[D-BUS Service]\nName={}\nExec={}\n", identifier, activationExec(program, "hidden"));
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The folder `relative` (a few names joined by "/") below the open folder `root`, opened name by
// name without following a link; missing ones are made (0755) when `create` is set. Nothing when
// a name is a link or not a folder (logged), or is missing and not to be made (`missing` set).
std::optional<Descriptor> openBelow(int root, std::string_view relative, const std::string& shown, bool create,
                            const InstallLog& log, bool* missing = nullptr) {
  Descriptor current(::dup(root));
  std::size_t start = 0;
  while (start < relative.size()) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string name(relative.substr(start, slash - start));
    start = slash + 1;
    if (create && ::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      say(log, InstallLogType::error, "Failed to create " + shown + ": " + std::strerror(errno));
      return std::nullopt;
    }
    Descriptor next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT && !create && missing != nullptr) {
        *missing = true;
      } else if (errno == ELOOP || errno == ENOTDIR) {
        say(log, InstallLogType::error, "Not writing below " + shown + ": a link or a file stands in the way");
      } else {
        say(log, InstallLogType::error, "Failed to open " + shown + ": " + std::strerror(errno));
      }
      return std::nullopt;
    }
    current = std::move(next);
  }
  return current;
}

// Writes `text` as `name` in the open folder `folder`: beside it first, then moved in place, mode
// 0644. A link or anything but a regular file of that name is left alone.
bool writeFileAt(int folder, const std::string& name, const std::string& path, const std::string& text, const InstallLog& log) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    say(log, InstallLogType::error, "Not replacing " + path + ": it is not a regular file");
    return false;
  }
  std::string temporary;
  Descriptor fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) continue;
    temporary = "." + name + ".";
    for (const unsigned char r : random) temporary += "0123456789abcdefghijklmnopqrstuv"[r % 32];
    fd = Descriptor(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    say(log, InstallLogType::error, "Failed to write " + path + ": " + std::strerror(errno));
    return false;
  }
  bool written = ::fchmod(fd.get(), 0644) == 0;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t got = ::write(fd.get(), text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    written = got > 0;
    if (written) done += static_cast<std::size_t>(got);
  }
  written = ::fsync(fd.get()) == 0 && written;
  written = ::close(fd.release()) == 0 && written;
  if (!written || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    say(log, InstallLogType::error, "Failed to write " + path + ": " + std::strerror(errno));
    ::unlinkat(folder, temporary.c_str(), 0);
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

// Refreshes the caches of the folders that were found as folders, not links: the tools write
// into them by path.
void refreshCaches(const std::string& dataFolder, bool applications, bool icons) {
  if (applications) runTool("/usr/bin/update-desktop-database", {"-q", dataFolder + "/applications"});
  // The icon cache belongs to a theme folder with its index; a bare folder gets none.
  const std::string hicolor = dataFolder + "/icons/hicolor";
  if (icons && ::access((hicolor + "/index.theme").c_str(), F_OK) == 0) {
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
  if (auto ok = checked(app.identifier, app.programPath()); !ok) return std::unexpected(ok.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=Approve sign-ins with the profiles kept on this device\n"
      "Icon={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "Categories=Utility;Security;\n",
      keyFileEscaped(app.name()), app.identifier, desktopExec(app.programPath()));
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
  if (icon.empty()) {
    say(log, InstallLogType::error, "The app carries no icon: " + app.bundlePath + std::string(kBundleIconPath));
    say(log, InstallLogType::error, "Failed to write the desktop entry " + paths.entry);
    return false;
  }

  // The data folder is the one named (made when missing); below it every folder is opened
  // without following a link, so that nothing is written where a planted link points.
  std::error_code error;
  std::filesystem::create_directories(dataFolder, error);
  Descriptor data(::open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data) {
    say(log, InstallLogType::error, "Failed to open " + dataFolder + ": " + std::strerror(errno));
    say(log, InstallLogType::error, "Failed to write the desktop entry " + paths.entry);
    return false;
  }
  const std::string id(app.identifier);
  auto applications = openBelow(data.get(), "applications", dataFolder + "/applications", true, log);
  auto icons = openBelow(data.get(), "icons/hicolor/scalable/apps", dataFolder + "/icons/hicolor/scalable/apps", true, log);
  auto services = openBelow(data.get(), "dbus-1/services", dataFolder + "/dbus-1/services", true, log);
  bool written = applications && icons && services;
  written = written && writeFileAt(icons->get(), id + ".svg", paths.icon, icon, log);
  written = written && writeFileAt(services->get(), id + ".service", paths.activation, *activation, log);
  // The entry goes last: the menu shows nothing that cannot start yet.
  written = written && writeFileAt(applications->get(), id + ".desktop", paths.entry, *entry, log);
  refreshCaches(dataFolder, applications.has_value(), icons.has_value());
  say(log, written ? InstallLogType::standard : InstallLogType::error,
      (written ? "Wrote the desktop entry " : "Failed to write the desktop entry ") + paths.entry);
  return written;
}

bool removeDesktopIntegration(std::string_view identifier, const std::string& dataFolder, const InstallLog& log) {
  const auto paths = desktopIntegrationPaths(dataFolder, identifier);
  const std::string id(identifier);
  const struct {
    const char* folder;
    std::string name;
    const std::string& path;
  } files[] = {{"applications", id + ".desktop", paths.entry},
               {"dbus-1/services", id + ".service", paths.activation},
               {"icons/hicolor/scalable/apps", id + ".svg", paths.icon}};
  Descriptor data(::open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data) return errno == ENOENT;
  bool removed = true;
  bool applicationsFound = true;
  bool iconsFound = true;
  for (const auto& file : files) {
    bool missing = false;
    const auto folder = openBelow(data.get(), file.folder, dataFolder + "/" + file.folder, false, log, &missing);
    if (!folder) {
      // A missing folder holds nothing to remove; a link in the way is not followed.
      removed = removed && missing;
      if (!missing && std::string_view(file.folder) == "applications") applicationsFound = false;
      if (!missing && std::string_view(file.folder).starts_with("icons")) iconsFound = false;
      continue;
    }
    struct stat st {};
    if (::fstatat(folder->get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) removed = false;
    } else if (!S_ISREG(st.st_mode)) {
      say(log, InstallLogType::error, "Not removing " + file.path + ": it is not a regular file");
      removed = false;
    } else if (::unlinkat(folder->get(), file.name.c_str(), 0) != 0 && errno != ENOENT) {
      say(log, InstallLogType::error, "Failed to remove " + file.path + ": " + std::strerror(errno));
      removed = false;
    }
  }
  refreshCaches(dataFolder, applicationsFound, iconsFound);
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
