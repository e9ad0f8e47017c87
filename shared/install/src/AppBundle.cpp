#include "shared/install/AppBundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/codesign/BuildKey.h"
#include "platform/codesign/CodeSign.h"
#include "HiddenNames.h"
#include "MadeFolders.h"
#include "VerifiedManifest.h"
#include "platform/foundation/OwnFolder.h"
#include "platform/foundation/UniqueFd.h"
#include "shared/install/LogText.h"

namespace shared {
namespace {


using platform::foundation::UniqueFd;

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

// Removes every "user." extended attribute of the open entry `fd`, the quarantine-like marks a
// download leaves included. Other namespaces ("security." labels above all) stay.
Result clearUserAttributes(int fd, std::string_view path) {
  std::vector<char> names(4096);
  ssize_t size = 0;
  while ((size = ::flistxattr(fd, names.data(), names.size())) < 0 && errno == ERANGE) names.resize(names.size() * 4);
  if (size < 0) return errno == ENOTSUP ? Result{} : failure(path, errno);
  for (ssize_t at = 0; at < size;) {
    const std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    if (name.starts_with("user.") && ::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return failure(path, errno);
  }
  return {};
}

struct Copier {
  const CopyAppBundleOptions::TestHooks& hooks;
  Budget budget;
  // Set when a failure came from clearing attributes rather than from copying.
  bool attributesFailed = false;

  // Each folder and file of the copy is cleared of "user." attributes while it is open; links
  // cannot carry them.
  Result clearAttributes(int fd, std::string_view path) {
    auto cleared = clearUserAttributes(fd, path);
    if (!cleared) attributesFailed = true;
    return cleared;
  }

  // Copies what the folder `from` holds into the empty folder `to`. Links are copied as links and
  // never followed; anything but folders, files and links fails the copy. Modes are copied
  // without set-user-ID and set-group-ID bits; owners and extended attributes are not copied.
  Result copyFolder(int from, int to, const std::string& prefix, int depth) {
    if (depth > 128) return std::unexpected(fmt::format("{}: folders nested too deeply", logText(prefix)));
    // Listed as it goes: a source that grew since its check fails at the budget, not after
    // every name it has was read.
    auto listing = listingOf(from);
    if (!listing) return failure(prefix, listing.error());
    const Listing dir = std::move(*listing);
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return failure(prefix, errno);
        return {};
      }
      const std::string_view itemName = entry->d_name;
      if (itemName == "." || itemName == "..") continue;
      const char* item = entry->d_name;
      const std::string path = prefix.empty() ? std::string(itemName) : prefix + "/" + std::string(itemName);
      if (hooks.beforeCopyEntry && !hooks.beforeCopyEntry(path)) return failure(path, ECANCELED);
      if (budget.entries == 0) return overBudget(path);
      --budget.entries;
      struct stat st {};
      if (::fstatat(from, item, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(path, errno);
      const mode_t mode = st.st_mode & 01777;
      if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(to, item, 0700) != 0) return failure(path, errno);
        UniqueFd source(::openat(from, item, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!source) return failure(path, errno);
        UniqueFd target(::openat(to, item, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!target) return failure(path, errno);
        if (auto ok = clearAttributes(target.get(), path); !ok) return ok;
        if (auto ok = copyFolder(source.get(), target.get(), path, depth + 1); !ok) return ok;
        // The mode goes on last, so a read-only folder can still be filled.
        if (::fchmod(target.get(), mode) != 0) return failure(path, errno);
      } else if (S_ISREG(st.st_mode)) {
        UniqueFd source(::openat(from, item, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!source) return failure(path, errno);
        if (::fstat(source.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return failure(path, EAGAIN);
        UniqueFd target(::openat(to, item, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!target) return failure(path, errno);
        if (auto ok = copyBytes(source.get(), target.get(), path, budget); !ok) return ok;
        if (auto ok = clearAttributes(target.get(), path); !ok) return ok;
        if (::fchmod(target.get(), mode) != 0) return failure(path, errno);
      } else if (S_ISLNK(st.st_mode)) {
        std::string link(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(from, item, link.data(), link.size());
        if (length < 0) return failure(path, errno);
        if (static_cast<std::size_t>(length) >= link.size()) return failure(path, ENAMETOOLONG);
        link.resize(static_cast<std::size_t>(length));
        if (::symlinkat(link.c_str(), to, item) != 0) return failure(path, errno);
      } else {
        return std::unexpected(fmt::format("{}: not a file, folder or link", logText(path)));
      }
    }
  }
};

using RemoveHook = std::function<bool(std::string_view path)>;

// Deletes `name` in the open folder `parent` and everything below it, read-only folders included,
// never through a link. It goes on past a failure, and returns the first, with the path (as
// `shown` names `name`) where it met it. Nothing there is no failure.
Result removeTreeAt(int parent, const std::string& name, const std::string& shown, const RemoveHook& hook, int depth = 0) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Result{} : failure(shown, errno);
  Result first;
  auto note = [&first](Result result) {
    if (first && !result) first = std::move(result);
  };
  const bool folder = S_ISDIR(st.st_mode);
  if (folder) {
    if (depth > 256) return std::unexpected(fmt::format("{}: folders nested too deeply", logText(shown)));
    UniqueFd place(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!place) return failure(shown, errno);
    // Its entries can go only while it can be listed and written to.
    if ((st.st_mode & 0700) != 0700) ::chmod(fmt::format("/proc/self/fd/{}", place.get()).c_str(), 0700);
    UniqueFd opened(::openat(place.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return failure(shown, errno);
    const auto names = folderNames(opened.get());
    if (!names) return failure(shown, names.error());
    for (const auto& child : *names) note(removeTreeAt(opened.get(), child, shown + "/" + child, hook, depth + 1));
  }
  if (hook && !hook(shown)) {
    note(failure(shown, ECANCELED));
  } else if (::unlinkat(parent, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    note(failure(shown, errno));
  }
  return first;
}

// Whether the writer's own folder `candidate` in the open folder `folder` holds nothing but what a
// staging folder of `name` may hold: the copy, and the earlier copy set aside.
bool hasStagingShape(int folder, const std::string& candidate, const std::string& name) {
  UniqueFd opened(::openat(folder, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!opened || ::fstat(opened.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const auto names = folderNames(opened.get());
  return names && std::all_of(names->begin(), names->end(), [&](const std::string& item) {
           return item == name || item == ".previous" || item == ".new";
         });
}

// Removes what an interrupted install of `name` left in the open folder `folder` (shown as
// `shown`): the hidden staging folders ".<name>.partial-XXXXXX" that are the writer's own, with
// the copy (earlier or new) one may hold; and those of the earlier versions' form ".<name>.XXXXXX"
// that hold nothing else. A link, a file (the lock file among them), another user's folder, or an
// earlier-form folder with anything else in it stays. Each removal is logged; a failure only logged.
void removeLeftovers(int folder, const std::string& name, const std::string& shown, const InstallLog& log, const RemoveHook& hook) {
  auto say = [&log](InstallLogType type, const std::string& text) {
    if (log) log(type, text);
  };
  const auto names = ownLeftovers(folder, name, S_IFDIR, true);
  if (!names) {
    say(InstallLogType::error, "Failed to list " + logText(shown) + ": " + errnoText(names.error()));
    return;
  }
  for (const auto& candidate : *names) {
    if (!isHiddenNameOf(candidate, name) && !hasStagingShape(folder, candidate, name)) continue;
    const std::string path = shown + "/" + candidate;
    say(InstallLogType::info, "Removing what an interrupted install left: " + logText(path));
    if (auto removed = removeTreeAt(folder, candidate, path, hook); !removed) {
      say(InstallLogType::error, "Failed to remove what an interrupted install left: " + removed.error());
    }
  }
}

// How long an install waits for another install into the same folder before it gives up: far
// longer than an install takes.
constexpr std::chrono::milliseconds kLockWait = std::chrono::minutes(5);

// An install's lock file, as opened.
struct LockFile {
  UniqueFd fd;
  bool created = false;  // by this opening
};

// Opens the lock file `lockName` in the open folder `folder`, making it when missing (mode 0600,
// never truncated nor written). It must be a regular file of the writer's own with one link that
// no other user can open: then no other user can hold it. Else why not, for a log line that names
// it as `shown`.
std::expected<LockFile, std::string> openLockFile(int folder, const std::string& lockName, const std::string& shown) {
  constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  LockFile lock;
  lock.fd.reset(::openat(folder, lockName.c_str(), flags | O_EXCL, 0600));
  lock.created = static_cast<bool>(lock.fd);
  if (!lock.fd && errno == EEXIST) lock.fd.reset(::openat(folder, lockName.c_str(), flags, 0600));
  const int error = lock.fd ? 0 : errno;
  const std::string what = "its lock file " + logText(shown);
  if (!lock.fd) {
    if (error == ELOOP) return std::unexpected(what + " is a link");
    if (error == EISDIR) return std::unexpected(what + " is not a regular file");
    return std::unexpected(what + ": " + errnoText(error));
  }
  struct stat st {};
  if (::fstat(lock.fd.get(), &st) != 0) {
    const std::string why = errnoText(errno);
    return std::unexpected(what + ": " + why);
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(what + " is not a regular file");
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user (uid {})", what, st.st_uid));
  if (st.st_nlink != 1) return std::unexpected(fmt::format("{} has {} links", what, st.st_nlink));
  if ((st.st_mode & 077) != 0) return std::unexpected(what + " can be opened by other users");
  return lock;
}

// Whether the lock taken on `lock` is still the lock of the folder `folder`: the file is the one
// named `lockName` there, with no other link, and the folder is still linked. An install that
// failed may have removed the file, or its folder, while this one waited.
bool stillTheLock(int folder, int lock, const std::string& lockName) {
  struct stat opened {};
  struct stat named {};
  struct stat place {};
  return ::fstat(lock, &opened) == 0 && ::fstatat(folder, lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino && opened.st_nlink == 1 && ::fstat(folder, &place) == 0 &&
         place.st_nlink > 0;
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
  // `shown` names the path checked in the log, when that is not the path itself.
  auto verify = [&](const std::string& path, const std::string& shown = {}) {
    return verifiedManifest(path, options.expectedIdentifier ? std::optional<std::string_view>(*options.expectedIdentifier) : std::nullopt,
                            options.log, key, shown);
  };
  const RemoveHook& removeHook = options.testHooks.beforeRemoveEntry;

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

  auto copyFailed = [&log](const std::string& why) {
    log(InstallLogType::error, "Failed to remove copy app: " + why);
    return false;
  };
  // The destination folder, made when missing (links on the way to it followed), is used through
  // its descriptor from here on. It must be the writer's own and writable by no one else: another
  // user could otherwise swap the app, or its copy while it is checked. The install locks a file
  // of its own in it until the install is over, so a second install into it waits for this one;
  // only the writer can open that file, so only the writer's installs can hold it. When the
  // install fails, a lock file it made goes (while still held), then the folders it made.
  struct Hold {
    UniqueFd folder;
    UniqueFd lock;
    std::string lockName;
    bool removeLockOnFailure = false;
    MadeFolders made;
    bool succeeded = false;
    ~Hold() {
      if (succeeded) return;
      if (removeLockOnFailure) ::unlinkat(folder.get(), lockName.c_str(), 0);
      made.takeBack();
    }
  } hold;
  UniqueFd& folder = hold.folder;
  hold.lockName = "." + name + ".lock";
  const std::string lockPath = destinationFolder + "/" + hold.lockName;
  const auto deadline = std::chrono::steady_clock::now() + options.testHooks.lockWait.value_or(kLockWait);
  bool locked = true;
  bool waitSaid = false;
  for (int attempt = 0;; ++attempt) {
    struct stat folderStat {};
    if (::stat(destinationFolder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
      std::string why;
      if (!hold.made.make(destinationFolder, why)) {
        log(InstallLogType::error, fmt::format("Failed to create directory: {}: {}", logText(destinationFolder), why));
        return false;
      }
    }
    folder.reset(::open(destinationFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return copyFailed(errnoText(errno));
    if (auto own = platform::foundation::checkOwnFolder(folder.get()); !own) {
      log(InstallLogType::error, fmt::format("Refusing to install into {}: the folder {}", logText(destinationFolder), own.error()));
      return false;
    }
    auto lock = openLockFile(folder.get(), hold.lockName, lockPath);
    if (!lock) {
      log(InstallLogType::error, fmt::format("Refusing to install into {}: {}", logText(destinationFolder), lock.error()));
      return false;
    }
    hold.lock = std::move(lock->fd);
    int lockError = 0;
    while (::flock(hold.lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        lockError = errno;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return copyFailed(fmt::format("another install into {} has not ended", logText(destinationFolder)));
      }
      if (!waitSaid) log(InstallLogType::info, fmt::format("Waiting for another install into {} to end", logText(destinationFolder)));
      waitSaid = true;
      ::usleep(20'000);
    }
    if (lockError != 0) {
      // A file system that cannot lock (NFS without local locks): the install goes on unlocked,
      // and leaves alone what could be another install's.
      log(InstallLogType::info,
          fmt::format("Installing into {} without its lock: {}", logText(destinationFolder), errnoText(lockError)));
      hold.removeLockOnFailure = lock->created;
      locked = false;
      break;
    }
    if (stillTheLock(folder.get(), hold.lock.get(), hold.lockName)) {
      hold.removeLockOnFailure = lock->created;
      break;
    }
    hold.lock.reset();
    if (attempt == 100) return copyFailed(errnoText(ENOENT));
  }
  if (locked) removeLeftovers(folder.get(), name, destinationFolder, options.log, removeHook);

  const std::string destination = destinationFolder + "/" + name;
  log(InstallLogType::info, fmt::format("Copying app: {}, to: {}", logText(source), logText(destination)));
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
  std::string stagingName;
  UniqueFd staging;
  for (int attempt = 0; attempt < 100 && !staging; ++attempt) {
    stagingName = hiddenName(name);
    if (stagingName.empty()) continue;
    if (::mkdirat(folder.get(), stagingName.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return copyFailed(errnoText(errno));
    }
    staging.reset(::openat(folder.get(), stagingName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging) {
      const int error = errno;
      ::unlinkat(folder.get(), stagingName.c_str(), AT_REMOVEDIR);
      return copyFailed(errnoText(error));
    }
  }
  if (!staging) return copyFailed(errnoText(EEXIST));
  const std::string stagingPath = destinationFolder + "/" + stagingName;
  auto discardStaging = [&] { return removeTreeAt(folder.get(), stagingName, stagingPath, removeHook); };
  {
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Copier copier{options.testHooks, budget};
    Result copied;
    if (!from) {
      copied = failure(source, errno);
    } else if (::mkdirat(staging.get(), name.c_str(), 0700) != 0) {
      copied = failure(name, errno);
    } else {
      UniqueFd to(::openat(staging.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat rootStat {};
      if (!to || ::fstat(from.get(), &rootStat) != 0) {
        copied = failure(name, errno);
      } else {
        copied = copier.clearAttributes(to.get(), name);
        if (copied) copied = copier.copyFolder(from.get(), to.get(), "", 0);
        if (copied && ::fchmod(to.get(), rootStat.st_mode & 01777) != 0) copied = failure(name, errno);
      }
    }
    if (!copied) {
      discardStaging();
      if (copier.attributesFailed) {
        log(InstallLogType::error, "Failed to clear app attributes: " + copied.error());
        return false;
      }
      return copyFailed(copied.error());
    }
  }

  // What gets installed is the staged copy, so that is what must carry the signature; it is
  // reached through the staging folder's descriptor.
  if (!verify(fmt::format("/proc/self/fd/{}/{}", staging.get(), name), stagingPath + "/" + name)) {
    discardStaging();
    return false;
  }

  if (hasPrevious) {
    log(InstallLogType::info, "Removing previous app: " + logText(destination));
    // Where the earlier copy sits in the staging folder once the new copy is in.
    std::string aside = name;
    auto exchange = [&]() -> int {
      if (options.testHooks.withoutExchange) return EINVAL;
      return ::renameat2(staging.get(), name.c_str(), folder.get(), name.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    };
    // Puts the earlier copy back in place and the new one aside; the system's error, or 0.
    auto tradeBack = [&]() -> int {
      if (aside == name) return exchange();
      if (::renameat(folder.get(), name.c_str(), staging.get(), ".new") != 0) return errno;
      if (::renameat(staging.get(), aside.c_str(), folder.get(), name.c_str()) != 0) {
        const int error = errno;
        ::renameat(staging.get(), ".new", folder.get(), name.c_str());
        return error;
      }
      return 0;
    };
    int error = exchange();
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
      // No atomic exchange on this file system: move the earlier copy aside, then the new one
      // in, putting the earlier copy back if the second step fails.
      error = 0;
      if (::renameat(folder.get(), name.c_str(), staging.get(), ".previous") != 0) {
        error = errno;
      } else if (::renameat(staging.get(), name.c_str(), folder.get(), name.c_str()) != 0) {
        error = errno;
        ::renameat(staging.get(), ".previous", folder.get(), name.c_str());
      } else {
        aside = ".previous";
      }
    }
    // Whatever was traded out must be the folder seen before; anything else goes back.
    struct stat tradedOut {};
    if (error == 0 && (::fstatat(staging.get(), aside.c_str(), &tradedOut, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(tradedOut.st_mode))) {
      tradeBack();
      error = EEXIST;
    }
    if (error != 0) {
      discardStaging();
      log(InstallLogType::error, "Failed to remove previous app: " + errnoText(error));
      return false;
    }
    // The earlier copy now sits in the staging folder until the install is finished, and goes last.
    if (options.finishInstall && !options.finishInstall(destination, locked)) {
      log(InstallLogType::info, "Putting back the previous app: " + logText(destination));
      if (const int putBack = tradeBack(); putBack != 0) {
        // The earlier copy stays where it is rather than go with the staging folder.
        log(InstallLogType::error,
            fmt::format("Failed to put back the previous app: {}; it is kept in {}", errnoText(putBack), logText(stagingPath + "/" + aside)));
        return false;
      }
      discardStaging();
      return false;
    }
    hold.succeeded = true;
    // The new app and what the install added are in place: the install is done, whether or not
    // the earlier copy can be deleted. What stays of it stays hidden, until the next install
    // removes it.
    if (auto removed = discardStaging(); !removed) {
      log(InstallLogType::error, fmt::format("Failed to remove previous app: {}; what is left of it stays in {}", removed.error(),
                                             logText(stagingPath)));
    }
    return true;
  }

  int moved = ::renameat2(staging.get(), name.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && errno == EINVAL) {
    // No exclusive rename on this file system: check, then rename.
    struct stat inTheWay {};
    if (::fstatat(folder.get(), name.c_str(), &inTheWay, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
    } else {
      moved = ::renameat(staging.get(), name.c_str(), folder.get(), name.c_str());
    }
  }
  if (moved != 0) {
    const int error = errno;
    discardStaging();
    return copyFailed(errnoText(error));
  }
  if (options.finishInstall && !options.finishInstall(destination, locked)) {
    // Out of its place at once, then deleted with the staging folder.
    log(InstallLogType::info, "Removing the new app: " + logText(destination));
    if (::renameat(folder.get(), name.c_str(), staging.get(), name.c_str()) != 0) removeTreeAt(folder.get(), name, destination, removeHook);
    discardStaging();
    return false;
  }
  discardStaging();
  hold.succeeded = true;
  return true;
}

}  // namespace shared
