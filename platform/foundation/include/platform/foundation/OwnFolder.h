// Folders that no one but their user can change. A program that writes into a folder another user
// holds, or one that a group or everyone may write, writes where that other user can add, remove
// or swap names: every folder from where it starts writing down to what it writes must be its
// own. Each folder is checked once it is open and used through its descriptor from then on.
// Header-only, so the layers below the foundation library (the install pieces the root helper
// carries) can use it without linking it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

#include "platform/foundation/UniqueFd.h"

namespace platform::foundation {

// What a folder's own user asks of it beyond owning it.
enum class FolderRule {
  ownerWrites,  // writable by no group and no other user
  ownerOnly,    // not even readable by others: made 0700 when it is not
};

// Checks the open folder `fd`: a folder whose owner is the effective user, under `rule`. Nothing
// when it passes; else why not, worded to follow the folder's path: "is not a folder", "belongs
// to another user (uid 1001)", "can be changed by other users", "cannot be made private: …" or
// "cannot be read: …".
inline std::expected<void, std::string> checkOwnFolder(int fd, FolderRule rule = FolderRule::ownerWrites) {
  auto systemError = [](int error) { return std::error_code(error, std::generic_category()).message(); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("cannot be read: " + systemError(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected("belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if (rule == FolderRule::ownerOnly) {
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
      return std::unexpected("cannot be made private: " + systemError(errno));
    }
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected("can be changed by other users");
  }
  return {};
}

// Opens the folder `name` in the open folder `at` (or AT_FDCWD) without following a link as its
// last part, after making it (with `mode`, less the umask) when `create` is set and it is
// missing, and checks it with checkOwnFolder. `made`, when given, tells whether this call made
// it. The reason it fails follows the folder's path as above, or is "cannot be made: …", "is a
// link or not a folder" or "cannot be opened: …".
inline std::expected<UniqueFd, std::string> openOwnFolder(int at, const char* name, bool create, mode_t mode = 0700,
                                                          FolderRule rule = FolderRule::ownerWrites, bool* made = nullptr) {
  auto systemError = [](int error) { return std::error_code(error, std::generic_category()).message(); };
  bool madeHere = false;
  if (create) {
    if (::mkdirat(at, name, mode) == 0) {
      madeHere = true;
    } else if (errno != EEXIST) {
      return std::unexpected("cannot be made: " + systemError(errno));
    }
  }
  if (made != nullptr) *made = madeHere;
  UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected("is a link or not a folder");
    return std::unexpected("cannot be opened: " + systemError(errno));
  }
  if (auto checked = checkOwnFolder(fd.get(), rule); !checked) return std::unexpected(checked.error());
  return fd;
}

}  // namespace platform::foundation
