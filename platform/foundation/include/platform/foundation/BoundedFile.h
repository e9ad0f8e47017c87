// Reading a file that someone else could have named or put in place: never blocking in open (a
// FIFO, a device), only a regular file, and never more than a bound, whatever its size says
// (/proc files say 0; a file can grow while it is read). Header-only, so the layers below the
// foundation library (the root helper, code signing) can use it without linking it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/foundation/UniqueFd.h"

namespace platform::foundation {

struct BoundedFileError {
  enum class Kind {
    missing,         // nothing at the path (or a folder on the way is missing)
    notRegularFile,  // a FIFO, socket, device or folder; or a link where links are refused
    tooLarge,        // more bytes than the bound
    unreadable,      // any other failure: `error` says which
  };
  Kind kind = Kind::unreadable;
  int error = 0;  // errno of the failed call, when one failed

  // "no such file", "not a regular file", "larger than the bound" or the system's text.
  std::string text() const {
    switch (kind) {
      case Kind::missing: return "no such file";
      case Kind::notRegularFile: return "not a regular file";
      case Kind::tooLarge: return "larger than the bound";
      case Kind::unreadable: break;
    }
    return std::strerror(error);
  }
};

// Whether a link as the last part of the path is followed or refused (as `notRegularFile`).
enum class FinalLink { refuse, follow };

// Opens `path` for reading without blocking and without acquiring a terminal, and keeps it only
// when it is a regular file. Folders on the way may be links; the last part may be one only with
// FinalLink::follow.
inline std::expected<UniqueFd, BoundedFileError> openRegularFile(const std::filesystem::path& path,
                                                                 FinalLink link = FinalLink::refuse) {
  using Kind = BoundedFileError::Kind;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link == FinalLink::refuse ? O_NOFOLLOW : 0);
  UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), flags));
  } while (!fd && errno == EINTR);
  if (!fd) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::unexpected(BoundedFileError{Kind::missing, error});
    if (error == ELOOP && link == FinalLink::refuse) return std::unexpected(BoundedFileError{Kind::notRegularFile, error});
    // Opening a folder for reading succeeds; a socket gives ENXIO.
    if (error == ENXIO) return std::unexpected(BoundedFileError{Kind::notRegularFile, error});
    return std::unexpected(BoundedFileError{Kind::unreadable, error});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(BoundedFileError{Kind::unreadable, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(BoundedFileError{Kind::notRegularFile, 0});
  return fd;
}

// Reads from the descriptor's position until its end or until `most` bytes are in, whichever
// comes first. The size the file reports is not consulted.
inline std::expected<std::string, BoundedFileError> readAtMost(int fd, std::size_t most) {
  std::string text;
  char buffer[16384];
  while (text.size() < most) {
    const std::size_t want = std::min(sizeof buffer, most - text.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(BoundedFileError{BoundedFileError::Kind::unreadable, errno});
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The whole of an open regular file, when it holds at most `limit` bytes.
inline std::expected<std::string, BoundedFileError> readRegularFile(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(BoundedFileError{BoundedFileError::Kind::unreadable, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(BoundedFileError{BoundedFileError::Kind::notRegularFile, 0});
  // One byte past the bound tells a file of exactly `limit` bytes from a longer one.
  auto text = readAtMost(fd, limit == static_cast<std::size_t>(-1) ? limit : limit + 1);
  if (text && text->size() > limit) return std::unexpected(BoundedFileError{BoundedFileError::Kind::tooLarge, EFBIG});
  return text;
}

// The whole of the regular file at `path`, when it holds at most `limit` bytes.
inline std::expected<std::string, BoundedFileError> readRegularFile(const std::filesystem::path& path, std::size_t limit,
                                                                    FinalLink link = FinalLink::refuse) {
  auto fd = openRegularFile(path, link);
  if (!fd) return std::unexpected(fd.error());
  return readRegularFile(fd->get(), limit);
}

}  // namespace platform::foundation
