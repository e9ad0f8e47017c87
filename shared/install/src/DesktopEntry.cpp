#include "shared/install/DesktopEntry.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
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
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "HiddenNames.h"
#include "MadeFolders.h"
#include "platform/foundation/BoundedFile.h"
#include "platform/foundation/OwnFolder.h"
#include "platform/foundation/UniqueFd.h"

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

using platform::foundation::UniqueFd;

// The folder `relative` (a few names joined by "/") below the open folder `root`, opened name by
// name without following a link. Nothing when a name is a link or not a folder (logged), or is
// missing (`missing` set).
std::optional<UniqueFd> openBelow(int root, std::string_view relative, const std::string& shown, const InstallLog& log,
                                  bool& missing) {
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  while (start < relative.size()) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string name(relative.substr(start, slash - start));
    start = slash + 1;
    UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT) {
        missing = true;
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

// Removes what an interrupted install left beside `name` in the open folder `folder` (shown as
// `shown`): the hidden files of exactly the form ".<name>.partial-XXXXXX" that are the writer's own. A
// link, a folder or another user's file of that name stays. Each removal is logged.
void removeLeftovers(int folder, const std::string& name, const std::string& shown, const InstallLog& log) {
  const auto names = ownLeftovers(folder, name, S_IFREG);
  if (!names) {
    say(log, InstallLogType::error, "Failed to list " + shown + ": " + std::strerror(names.error()));
    return;
  }
  for (const auto& candidate : *names) {
    const std::string path = shown + "/" + candidate;
    say(log, InstallLogType::info, "Removing what an interrupted install left: " + path);
    if (::unlinkat(folder, candidate.c_str(), 0) != 0 && errno != ENOENT) {
      say(log, InstallLogType::error, "Failed to remove " + path + ": " + std::strerror(errno));
    }
  }
}

// What one run of the integration changed in the data folder, to be taken back when it fails:
// the folders it made (deepest last), the files it wrote beside their names, and the files it
// put in place, each with the earlier file it replaced, kept under a hidden name until the end.
class Changes {
 public:
  explicit Changes(const InstallLog& log) : log_(log) {}
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;
  ~Changes() {
    if (!kept_) takeBack();
  }

  MadeFolders& madeAbove() { return madeAbove_; }

  // The folder `relative` below the open data folder, each name on the way opened without
  // following a link, made when missing (0755) and checked to be the writer's own and writable by
  // no one else. Nothing (logged) when one is not.
  std::optional<UniqueFd> openOwnBelow(int data, std::string_view relative, const std::string& dataFolder) {
    UniqueFd current(::fcntl(data, F_DUPFD_CLOEXEC, 0));
    std::string shown = dataFolder;
    for (std::size_t start = 0; start < relative.size();) {
      const std::size_t slash = std::min(relative.find('/', start), relative.size());
      const std::string name(relative.substr(start, slash - start));
      start = slash + 1;
      shown += "/" + name;
      bool made = false;
      auto next = platform::foundation::openOwnFolder(current.get(), name.c_str(), true, 0755,
                                                      platform::foundation::FolderRule::ownerWrites, &made);
      if (made) madeBelow_.emplace_back(UniqueFd(::fcntl(current.get(), F_DUPFD_CLOEXEC, 0)), name);
      if (!next) {
        say(log_, InstallLogType::error, "Refusing to write below " + dataFolder + ": the folder " + shown + " " + next.error());
        return std::nullopt;
      }
      current = std::move(*next);
    }
    return current;
  }

  // Writes `text` into `folder` under a hidden name beside `name`, mode 0644, to be put in place
  // by placeAll(). False (logged) when it cannot be written whole.
  bool write(int folder, const std::string& name, const std::string& path, const std::string& text) {
    std::string hidden;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
      hidden = hiddenName(name);
      if (hidden.empty()) continue;
      fd.reset(::openat(folder, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
      say(log_, InstallLogType::error, "Failed to write " + path + ": " + std::strerror(errno));
      return false;
    }
    written_.push_back({UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0)), name, path, hidden});
    bool whole = ::fchmod(fd.get(), 0644) == 0 && platform::foundation::writeAll(fd.get(), text);
    whole = ::fsync(fd.get()) == 0 && whole;
    whole = ::close(fd.release()) == 0 && whole;
    if (!whole) say(log_, InstallLogType::error, "Failed to write " + path + ": " + std::strerror(errno));
    return whole;
  }

  // Puts every written file in place, in the order written. An earlier regular file of the same
  // name trades places with the new one and is kept until the end; anything but a regular file
  // there is left alone and fails the integration.
  bool placeAll() {
    for (auto& file : written_) {
      struct stat st {};
      bool earlier = false;
      if (::fstatat(file.folder(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) {
          say(log_, InstallLogType::error, "Not replacing " + file.path + ": it is not a regular file");
          return false;
        }
        earlier = true;
      } else if (errno != ENOENT) {
        say(log_, InstallLogType::error, "Failed to write " + file.path + ": " + std::strerror(errno));
        return false;
      }
      if (!earlier) {
        if (::renameat(file.folder(), file.hidden.c_str(), file.folder(), file.name.c_str()) != 0) {
          say(log_, InstallLogType::error, "Failed to write " + file.path + ": " + std::strerror(errno));
          return false;
        }
        file.state = Written::placed;
        continue;
      }
      // The new file takes the name and the earlier one its hidden name, in one step.
      if (::renameat2(file.folder(), file.hidden.c_str(), file.folder(), file.name.c_str(), RENAME_EXCHANGE) == 0) {
        file.state = Written::placedOverEarlier;
        continue;
      }
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        say(log_, InstallLogType::error, "Failed to write " + file.path + ": " + std::strerror(errno));
        return false;
      }
      // A file system without that exchange: the earlier file gets a second, hidden name of its
      // own first, and the new file then replaces the first name.
      std::string keptName;
      int linked = -1;
      for (int attempt = 0; attempt < 100 && linked != 0; ++attempt) {
        keptName = hiddenName(file.name);
        linked = keptName.empty() ? -1 : ::linkat(file.folder(), file.name.c_str(), file.folder(), keptName.c_str(), 0);
        if (linked != 0 && errno != EEXIST) break;
      }
      if (linked != 0) {
        say(log_, InstallLogType::error, "Failed to keep the earlier " + file.path + ": " + std::strerror(errno));
        return false;
      }
      if (::renameat(file.folder(), file.hidden.c_str(), file.folder(), file.name.c_str()) != 0) {
        say(log_, InstallLogType::error, "Failed to write " + file.path + ": " + std::strerror(errno));
        ::unlinkat(file.folder(), keptName.c_str(), 0);
        return false;
      }
      file.hidden = keptName;
      file.state = Written::placedOverEarlier;
    }
    return true;
  }

  // The integration succeeded: the earlier files go, and nothing is taken back.
  void keep() {
    for (const auto& file : written_) {
      if (file.state == Written::placedOverEarlier) ::unlinkat(file.folder(), file.hidden.c_str(), 0);
    }
    kept_ = true;
  }

 private:
  // Puts the data folder back as it was: the earlier files in place, the new ones gone, the
  // folders made removed.
  void takeBack() {
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
      switch (it->state) {
        case Written::beside:
          ::unlinkat(it->folder(), it->hidden.c_str(), 0);
          break;
        case Written::placed:
          ::unlinkat(it->folder(), it->name.c_str(), 0);
          break;
        case Written::placedOverEarlier:
          if (::renameat(it->folder(), it->hidden.c_str(), it->folder(), it->name.c_str()) != 0) {
            say(log_, InstallLogType::error, "Failed to put back the earlier " + it->path + ": " + std::strerror(errno));
          }
          break;
      }
    }
    for (auto it = madeBelow_.rbegin(); it != madeBelow_.rend(); ++it) ::unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);
    madeAbove_.takeBack();
  }

  struct Written {
    UniqueFd folderFd;    // a descriptor of its own: the caller's may be closed before a take-back
    int folder() const { return folderFd.get(); }
    std::string name;    // its name in the folder
    std::string path;    // as logged
    std::string hidden;  // the new file's name beside it; once placed over an earlier file, that file's
    enum { beside, placed, placedOverEarlier } state = beside;
  };

  const InstallLog& log_;
  MadeFolders madeAbove_;
  std::vector<std::pair<UniqueFd, std::string>> madeBelow_;  // (parent, name), in the order made
  std::vector<Written> written_;
  bool kept_ = false;
};

// Runs a cache tool of the system, when it is installed, with a minimal environment and waits.
void runTool(const char* program, const std::vector<std::string>& arguments, const DesktopIntegrationHooks& hooks) {
  if (hooks.beforeTool) hooks.beforeTool(program);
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
void refreshCaches(const std::string& dataFolder, bool applications, bool icons, const DesktopIntegrationHooks& hooks = {}) {
  if (applications) runTool("/usr/bin/update-desktop-database", {"-q", dataFolder + "/applications"}, hooks);
  // The icon cache belongs to a theme folder with its index; a bare folder gets none.
  const std::string hicolor = dataFolder + "/icons/hicolor";
  if (icons && ::access((hicolor + "/index.theme").c_str(), F_OK) == 0) {
    runTool("/usr/bin/gtk-update-icon-cache", {"-q", "-f", hicolor}, hooks);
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

bool installDesktopIntegration(const InstalledApp& app, const std::string& dataFolder, const InstallLog& log,
                               const DesktopIntegrationHooks& hooks, bool sweepLeftovers) {
  const auto entry = desktopEntryText(app);
  const auto activation = activationFileText(app);
  if (!entry || !activation) {
    say(log, InstallLogType::error, "No desktop entry for the app: " + (entry ? activation.error() : entry.error()));
    return false;
  }
  // Read and closed before anything is started.
  const auto iconRead = platform::foundation::readRegularFile(app.bundlePath + std::string(kBundleIconPath), static_cast<std::size_t>(-1),
                                                              platform::foundation::FinalLink::follow);
  if (!iconRead) {
    say(log, InstallLogType::error, "Failed to read the app's icon in " + app.bundlePath);
    return false;
  }
  const std::string& icon = *iconRead;
  const auto paths = desktopIntegrationPaths(dataFolder, app.identifier);
  if (icon.empty()) {
    say(log, InstallLogType::error, "The app carries no icon: " + app.bundlePath + std::string(kBundleIconPath));
    say(log, InstallLogType::error, "Failed to write the desktop entry " + paths.entry);
    return false;
  }

  // The data folder is the one named (made when missing, links on the way to it followed); it and
  // every folder below it on the way to the three files must be the writer's own and writable by
  // no one else, and below it no link is followed: nothing is written where another user could
  // swap a file or where a planted link points.
  Changes changes(log);
  const auto fail = [&] {
    say(log, InstallLogType::error, "Failed to write the desktop entry " + paths.entry);
    return false;
  };
  std::string why;
  if (!changes.madeAbove().make(dataFolder, why)) {
    say(log, InstallLogType::error, "Failed to create " + dataFolder + ": " + why);
    return fail();
  }
  UniqueFd data(::open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data) {
    say(log, InstallLogType::error, "Failed to open " + dataFolder + ": " + std::strerror(errno));
    return fail();
  }
  if (auto own = platform::foundation::checkOwnFolder(data.get()); !own) {
    say(log, InstallLogType::error, "Refusing to write below " + dataFolder + ": the folder " + dataFolder + " " + own.error());
    return fail();
  }
  const std::string id(app.identifier);
  auto applications = changes.openOwnBelow(data.get(), "applications", dataFolder);
  auto icons = applications ? changes.openOwnBelow(data.get(), "icons/hicolor/scalable/apps", dataFolder) : std::nullopt;
  auto services = icons ? changes.openOwnBelow(data.get(), "dbus-1/services", dataFolder) : std::nullopt;
  if (!services) return fail();
  // Asked for only while the install holds its app folder's lock: no other install of this app is
  // writing here, and what hidden files of ours are here are an interrupted install's.
  if (sweepLeftovers) {
    removeLeftovers(icons->get(), id + ".svg", std::filesystem::path(paths.icon).parent_path().string(), log);
    removeLeftovers(services->get(), id + ".service", std::filesystem::path(paths.activation).parent_path().string(), log);
    removeLeftovers(applications->get(), id + ".desktop", std::filesystem::path(paths.entry).parent_path().string(), log);
  }
  // All three are written whole beside their names before any goes in; the entry goes in last,
  // so the menu shows nothing that cannot start yet.
  const bool written = changes.write(icons->get(), id + ".svg", paths.icon, icon) &&
                       changes.write(services->get(), id + ".service", paths.activation, *activation) &&
                       changes.write(applications->get(), id + ".desktop", paths.entry, *entry) && changes.placeAll();
  if (!written) return fail();
  changes.keep();
  refreshCaches(dataFolder, true, true, hooks);
  say(log, InstallLogType::standard, "Wrote the desktop entry " + paths.entry);
  return true;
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
  UniqueFd data(::open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data) return errno == ENOENT;
  bool removed = true;
  bool applicationsFound = true;
  bool iconsFound = true;
  for (const auto& file : files) {
    bool missing = false;
    const auto folder = openBelow(data.get(), file.folder, dataFolder + "/" + file.folder, log, missing);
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
    const auto text = platform::foundation::readRegularFile(path, 4096, platform::foundation::FinalLink::follow);
    return text && *text == *wanted;
  }
  return false;
}

}  // namespace shared
