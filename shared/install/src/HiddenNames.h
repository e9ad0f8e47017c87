// The hidden names an install writes beside what it puts in place, ".<name>.XXXXXX", and how a
// later install tells by them what an interrupted one left.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shared {

// A hidden name beside `name`, random in its last six characters; empty when no random bytes came.
inline std::string hiddenName(std::string_view name) {
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
  std::string hidden = "." + std::string(name) + ".";
  for (const unsigned char r : random) hidden += "0123456789abcdefghijklmnopqrstuv"[r % 32];
  return hidden;
}

// Whether `candidate` is exactly such a name beside `name`: a dot, the name, a dot and six
// letters or digits (earlier versions drew them from letters of both cases).
inline bool isHiddenNameOf(std::string_view candidate, std::string_view name) {
  if (candidate.size() != name.size() + 8 || candidate.front() != '.' || candidate.substr(1, name.size()) != name ||
      candidate[name.size() + 1] != '.') {
    return false;
  }
  return std::all_of(candidate.end() - 6, candidate.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Listing = std::unique_ptr<DIR, CloseDir>;

// A listing of the open folder `folder` through a copy of its descriptor (close-on-exec), so the
// folder's own descriptor is left as it was; the system's error when it cannot be listed.
inline std::expected<Listing, int> listingOf(int folder) {
  const int listFd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return std::unexpected(errno);
  Listing dir(::fdopendir(listFd));
  if (!dir) {
    const int error = errno;
    ::close(listFd);
    return std::unexpected(error);
  }
  return dir;
}

// The names in the open folder `folder`, "." and ".." aside; the system's error when it cannot be
// listed. The folder's own descriptor is left as it was.
inline std::expected<std::vector<std::string>, int> folderNames(int folder) {
  auto listing = listingOf(folder);
  if (!listing) return std::unexpected(listing.error());
  Listing dir = std::move(*listing);
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) break;
    const std::string_view itemName = item->d_name;
    if (itemName != "." && itemName != "..") names.emplace_back(itemName);
  }
  if (errno != 0) return std::unexpected(errno);
  return names;
}

// The names in the open folder `folder` of what an interrupted install left beside `name`: hidden
// names of exactly that form, of entries of `type` (S_IFDIR or S_IFREG; a link is neither) that
// the writer owns. The system's error when the folder cannot be listed.
inline std::expected<std::vector<std::string>, int> ownLeftovers(int folder, std::string_view name, mode_t type) {
  auto names = folderNames(folder);
  if (!names) return names;
  std::erase_if(*names, [&](const std::string& candidate) {
    struct stat st {};
    return !isHiddenNameOf(candidate, name) || ::fstatat(folder, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
           (st.st_mode & S_IFMT) != type || st.st_uid != ::geteuid();
  });
  return names;
}

}  // namespace shared
