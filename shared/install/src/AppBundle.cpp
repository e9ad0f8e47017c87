#include "shared/install/AppBundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/codesign/BuildKey.h"
#include "platform/codesign/CodeSign.h"
#include "MadeFolders.h"
#include "VerifiedManifest.h"
#include "shared/install/LogText.h"

namespace shared {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

using Result = std::expected<void, std::string>;

// `what` names a path the caller chose, or one inside the bundle it chose: it goes into a log line.
Result failure(std::string_view what, int error) {
  return std::unexpected(fmt::format("{}: {}", logText(what), errnoText(error)));
}

// What a copy may still write: the bundle as its verified manifest lists it. A source that grew
// since it was checked (more entries, larger files) fails the copy before it can fill the disk.
struct Budget {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

Result overBudget(std::string_view path) {
  return std::unexpected(fmt::format("{}: more than the signed manifest lists", logText(path)));
}

// Copies one file's bytes, at most `budget.bytes` of them; the kernel copies in place where it can.
Result copyBytes(int from, int to, std::string_view path, Budget& budget) {
  auto spend = [&budget](ssize_t count) {
    if (static_cast<std::uint64_t>(count) > budget.bytes) return false;
    budget.bytes -= static_cast<std::uint64_t>(count);
    return true;
  };
  bool plain = false;
  while (!plain) {
    // One byte beyond the budget is asked for, so a file that is too large is found out.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(budget.bytes + 1, 1 << 30));
    const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, wanted, 0);
    if (copied == 0) return {};
    if (copied > 0) {
      if (!spend(copied)) return overBudget(path);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return failure(path, errno);
    plain = true;
  }
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(path, errno);
    if (got == 0) return {};
    if (!spend(got)) return overBudget(path);
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return failure(path, errno);
      done += put;
    }
  }
}

struct Copier {
  const CopyAppBundleOptions::TestHooks& hooks;
  Budget budget;

  // Copies what the folder `from` holds into the empty folder `to`. Links are copied as links and
  // never followed; anything but folders, files and links fails the copy. Modes are copied
  // without set-user-ID and set-group-ID bits; owners and extended attributes are not copied.
  Result copyFolder(int from, int to, const std::string& prefix, int depth) {
    if (depth > 128) return std::unexpected(fmt::format("{}: folders nested too deeply", logText(prefix)));
    const int listFd = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return failure(prefix, errno);
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listFd));
    if (!dir) {
      const int error = errno;
      ::close(listFd);
      return failure(prefix, error);
    }
    while (true) {
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (item == nullptr) {
        if (errno != 0) return failure(prefix, errno);
        return {};
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
      if (hooks.beforeCopyEntry && !hooks.beforeCopyEntry(path)) return failure(path, ECANCELED);
      if (budget.entries == 0) return overBudget(path);
      --budget.entries;
      struct stat st {};
      if (::fstatat(from, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(path, errno);
      const mode_t mode = st.st_mode & 01777;
      if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(to, item->d_name, 0700) != 0) return failure(path, errno);
        Fd source(::openat(from, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!source) return failure(path, errno);
        Fd target(::openat(to, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!target) return failure(path, errno);
        if (auto ok = copyFolder(source.get(), target.get(), path, depth + 1); !ok) return ok;
        // The mode goes on last, so a read-only folder can still be filled.
        if (::fchmod(target.get(), mode) != 0) return failure(path, errno);
      } else if (S_ISREG(st.st_mode)) {
        Fd source(::openat(from, item->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!source) return failure(path, errno);
        if (::fstat(source.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return failure(path, EAGAIN);
        Fd target(::openat(to, item->d_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!target) return failure(path, errno);
        if (auto ok = copyBytes(source.get(), target.get(), path, budget); !ok) return ok;
        if (::fchmod(target.get(), mode) != 0) return failure(path, errno);
      } else if (S_ISLNK(st.st_mode)) {
        std::string link(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(from, item->d_name, link.data(), link.size());
        if (length < 0) return failure(path, errno);
        if (static_cast<std::size_t>(length) >= link.size()) return failure(path, ENAMETOOLONG);
        link.resize(static_cast<std::size_t>(length));
        if (::symlinkat(link.c_str(), to, item->d_name) != 0) return failure(path, errno);
      } else {
        return std::unexpected(fmt::format("{}: not a file, folder or link", logText(path)));
      }
    }
  }
};

// Removes every "user." extended attribute of the tree, the quarantine-like marks a download
// leaves included. Other namespaces ("security." labels above all) stay. Links cannot carry
// "user." attributes and are skipped.
Result stripUserAttributes(const fs::path& root) {
  auto strip = [](const fs::path& path) -> Result {
    std::vector<char> names(4096);
    ssize_t size = 0;
    while ((size = ::llistxattr(path.c_str(), names.data(), names.size())) < 0 && errno == ERANGE) {
      names.resize(names.size() * 4);
    }
    if (size < 0) {
      if (errno == ENOTSUP) return {};
      return failure(path.string(), errno);
    }
    for (ssize_t at = 0; at < size;) {
      const std::string name(names.data() + at);
      at += static_cast<ssize_t>(name.size()) + 1;
      if (name.starts_with("user.") && ::lremovexattr(path.c_str(), name.c_str()) != 0) return failure(path.string(), errno);
    }
    return {};
  };
  if (auto ok = strip(root); !ok) return ok;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_symlink(error)) continue;
    if (auto ok = strip(it->path()); !ok) return ok;
  }
  if (error) return std::unexpected(error.message());
  return {};
}

// Deletes a tree of ours, read-only folders in it included.
bool removeTree(const fs::path& root, std::string& why) {
  std::error_code error;
  ::chmod(root.c_str(), 0700);
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(root, error);
  if (error) why = error.message();
  return !error;
}

// The bundle name: the last component of the source path, trailing slashes aside.
std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension of a file name as a file URL sees it: none for a name that only starts with a dot.
std::string extensionOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

bool copyAppBundle(const std::string& source, const std::string& destinationFolder, const CopyAppBundleOptions& options) {
  auto log = [&options](InstallLogType type, const std::string& text) {
    if (options.log) options.log(type, text);
  };
  const std::string key = options.trustedPublicKeyPem ? *options.trustedPublicKeyPem : std::string(platform::codesign::buildPublicKeyPem());
  auto verify = [&](const std::string& path) {
    return verifiedManifest(path, options.expectedIdentifier ? std::optional<std::string_view>(*options.expectedIdentifier) : std::nullopt,
                            options.log, key);
  };

  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    log(InstallLogType::error, "Invalid app path: " + logText(source));
    return false;
  }
  const std::string name = lastComponent(source);
  if (name.empty() || name == "/" || extensionOf(name) != "app") {
    log(InstallLogType::error, "Invalid app extension: " + logText(source));
    return false;
  }
  const auto checked = verify(source);
  if (!checked) return false;
  // The copy may write what the checked bundle held: its listed entries and bytes, and the
  // manifest and its signature line, which the manifest cannot list.
  Budget budget{serializeManifest(*checked).size() + platform::codesign::kSignatureSize * 2 + 1,
                checked->entries.size() + 2};
  for (const auto& entry : checked->entries)
    if (entry.type == platform::codesign::EntryType::file) budget.bytes += entry.size;
  if (options.testHooks.afterSourceCheck) options.testHooks.afterSourceCheck();

  // The folders made for the copy go again when it fails.
  struct TakeBackOnFailure {
    MadeFolders made;
    bool succeeded = false;
    ~TakeBackOnFailure() {
      if (!succeeded) made.takeBack();
    }
  } folders;
  struct stat folderStat {};
  if (::stat(destinationFolder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
    std::string why;
    if (!folders.made.make(destinationFolder, why)) {
      log(InstallLogType::error, fmt::format("Failed to create directory: {}: {}", destinationFolder, why));
      return false;
    }
  }
  const std::string destination = destinationFolder + "/" + name;

  log(InstallLogType::info, fmt::format("Copying app: {}, to: {}", logText(source), logText(destination)));
  auto copyFailed = [&log](const std::string& why) {
    log(InstallLogType::error, "Failed to remove copy app: " + why);
    return false;
  };
  Fd folder(::open(destinationFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return copyFailed(errnoText(errno));
  struct stat previous {};
  bool hasPrevious = false;
  if (::fstatat(folder.get(), name.c_str(), &previous, AT_SYMLINK_NOFOLLOW) == 0) {
    // Whatever stands there that is not a folder (a file, a link) stays, and the copy fails.
    if (!S_ISDIR(previous.st_mode)) return copyFailed(errnoText(EEXIST));
    hasPrevious = true;
  } else if (errno != ENOENT) {
    return copyFailed(errnoText(errno));
  }

  // The staging folder: hidden, beside the destination (so the final step is a rename), and
  // private to us while the copy is checked.
  std::string stagingTemplate = fmt::format("{}/.{}.XXXXXX", destinationFolder, name);
  if (::mkdtemp(stagingTemplate.data()) == nullptr) return copyFailed(errnoText(errno));
  const fs::path staging = stagingTemplate;
  const fs::path staged = staging / name;
  auto discardStaging = [&staging] {
    std::string ignored;
    removeTree(staging, ignored);
  };
  {
    Fd stagingFd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Result copied;
    if (!stagingFd || !from) {
      copied = failure(source, errno);
    } else if (::mkdirat(stagingFd.get(), name.c_str(), 0700) != 0) {
      copied = failure(name, errno);
    } else {
      Fd to(::openat(stagingFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat rootStat {};
      if (!to || ::fstat(from.get(), &rootStat) != 0) {
        copied = failure(name, errno);
      } else {
        copied = Copier{options.testHooks, budget}.copyFolder(from.get(), to.get(), "", 0);
        if (copied && ::fchmod(to.get(), rootStat.st_mode & 01777) != 0) copied = failure(name, errno);
      }
    }
    if (!copied) {
      discardStaging();
      return copyFailed(copied.error());
    }
  }

  // What gets installed is the staged copy, so that is what must carry the signature.
  if (!verify(staged.string())) {
    discardStaging();
    return false;
  }
  if (auto stripped = stripUserAttributes(staged); !stripped) {
    discardStaging();
    log(InstallLogType::error, "Failed to clear app attributes: " + stripped.error());
    return false;
  }

  if (hasPrevious) {
    log(InstallLogType::info, "Removing previous app: " + logText(destination));
    Fd stagingFd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Where the earlier copy sits in the staging folder once the new copy is in.
    std::string aside = name;
    auto exchange = [&]() -> int {
      if (options.testHooks.withoutExchange) return EINVAL;
      return ::renameat2(stagingFd.get(), name.c_str(), folder.get(), name.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    };
    // Puts the earlier copy back in place and the new one aside; the system's error, or 0.
    auto tradeBack = [&]() -> int {
      if (aside == name) return exchange();
      if (::renameat(folder.get(), name.c_str(), stagingFd.get(), ".new") != 0) return errno;
      if (::renameat(stagingFd.get(), aside.c_str(), folder.get(), name.c_str()) != 0) {
        const int error = errno;
        ::renameat(stagingFd.get(), ".new", folder.get(), name.c_str());
        return error;
      }
      return 0;
    };
    int error = stagingFd ? exchange() : errno;
    if (stagingFd && (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)) {
      // No atomic exchange on this file system: move the earlier copy aside, then the new one
      // in, putting the earlier copy back if the second step fails.
      error = 0;
      if (::renameat(folder.get(), name.c_str(), stagingFd.get(), ".previous") != 0) {
        error = errno;
      } else if (::renameat(stagingFd.get(), name.c_str(), folder.get(), name.c_str()) != 0) {
        error = errno;
        ::renameat(stagingFd.get(), ".previous", folder.get(), name.c_str());
      } else {
        aside = ".previous";
      }
    }
    // Whatever was traded out must be the folder seen before; anything else goes back.
    struct stat tradedOut {};
    if (error == 0 && (::fstatat(stagingFd.get(), aside.c_str(), &tradedOut, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(tradedOut.st_mode))) {
      tradeBack();
      error = EEXIST;
    }
    if (error != 0) {
      discardStaging();
      log(InstallLogType::error, "Failed to remove previous app: " + errnoText(error));
      return false;
    }
    // The earlier copy now sits in the staging folder until the install is finished, and goes last.
    if (options.finishInstall && !options.finishInstall(destination)) {
      log(InstallLogType::info, "Putting back the previous app: " + destination);
      if (const int putBack = tradeBack(); putBack != 0) {
        // The earlier copy stays where it is rather than go with the staging folder.
        log(InstallLogType::error,
            fmt::format("Failed to put back the previous app: {}; it is kept in {}", errnoText(putBack), (staging / aside).string()));
        return false;
      }
      discardStaging();
      return false;
    }
    folders.succeeded = true;
    std::string why;
    if (!removeTree(staging, why)) {
      log(InstallLogType::error, "Failed to remove previous app: " + why);
      return false;
    }
    return true;
  }

  Fd stagingFd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int moved = stagingFd ? ::renameat2(stagingFd.get(), name.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) : -1;
  if (moved != 0 && stagingFd && errno == EINVAL) {
    // No exclusive rename on this file system: check, then rename.
    struct stat inTheWay {};
    if (::fstatat(folder.get(), name.c_str(), &inTheWay, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
    } else {
      moved = ::renameat(stagingFd.get(), name.c_str(), folder.get(), name.c_str());
    }
  }
  if (moved != 0) {
    const int error = errno;
    discardStaging();
    return copyFailed(errnoText(error));
  }
  if (options.finishInstall && !options.finishInstall(destination)) {
    // Out of its place at once, then deleted with the staging folder.
    log(InstallLogType::info, "Removing the new app: " + destination);
    if (::renameat(folder.get(), name.c_str(), stagingFd.get(), name.c_str()) != 0) {
      std::string ignored;
      removeTree(destination, ignored);
    }
    discardStaging();
    return false;
  }
  discardStaging();
  folders.succeeded = true;
  return true;
}

}  // namespace shared
