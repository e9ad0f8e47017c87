// File-tree helpers shared by the signer and the verifier. Everything works on folder
// descriptors and never follows a symbolic link below the starting folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/codesign/Error.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/codesign/Manifest.h"

namespace platform::codesign::detail {

using Fd = platform::foundation::UniqueFd;

// Opens `relative` ("a/b/c") below `rootFd`: every step with O_NOFOLLOW, the folders on the way
// with O_DIRECTORY. The result is an errno value on failure.
std::expected<Fd, int> openBelow(int rootFd, std::string_view relative, int flags);

// Reads a whole regular file (at most `limit` bytes) from an open descriptor.
std::expected<std::string, int> readAll(int fd, std::size_t limit);

// SHA-256 of some bytes.
Digest digestOf(std::string_view bytes);

// SHA-256 of everything readable from `fd`, and the number of bytes read. Stops once more than
// `most` bytes are in (a file that keeps growing is never hashed without end).
bool hashFd(int fd, Digest& digest, std::uint64_t& size, std::uint64_t most = UINT64_MAX);

struct WalkItem {
  std::string_view path;  // relative to the starting folder; "." for the folder itself
  int dirFd;              // the folder that holds the entry (the starting folder for ".")
  const char* name;       // its name in that folder ("." for the starting folder)
  const struct stat& st;  // lstat of the entry
};
using Visitor = std::function<std::expected<void, Error>(const WalkItem&)>;

// Visits the starting folder, then every entry below it, depth first, never following links.
std::expected<void, Error> walkTree(int rootFd, const Visitor& visit);

// Whether the bundle-relative path is one of the two signature files a bundle's manifest leaves
// out (its own Manifest and Manifest.sig).
bool isOwnSignatureFile(std::string_view path);

// The entry type of an lstat result, or an error for devices, FIFOs, sockets and set-user-ID or
// set-group-ID entries.
std::expected<EntryType, Error> entryTypeOf(std::string_view path, const struct stat& st);

}  // namespace platform::codesign::detail
