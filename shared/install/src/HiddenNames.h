// The hidden names an install writes beside what it puts in place, ".<name>.partial-XXXXXX", and
// how a later install tells by them what an interrupted one left.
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

// The letters of the random part: those mkstemp draws from.
inline constexpr std::string_view kHiddenNameLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The word between the name and the random part: one a person would not give a copy of their own.
inline constexpr std::string_view kHiddenNameMark = "partial-";

// A hidden name beside `name`, random in its last six characters; empty when no random bytes came.
inline std::string hiddenName(std::string_view name) {
  std::string hidden = "." + std::string(name) + "." + std::string(kHiddenNameMark);
  const std::size_t end = hidden.size() + 6;
  // Bytes past the last whole multiple of the alphabet are drawn again, so each letter is as likely.
  constexpr unsigned limit = 256 - 256 % kHiddenNameLetters.size();
  while (hidden.size() < end) {
    unsigned char random[16] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
    for (const unsigned char r : random) {
      if (r < limit && hidden.size() < end) hidden += kHiddenNameLetters[r % kHiddenNameLetters.size()];
    }
  }
  return hidden;
}

// Whether `candidate` is `.<name>.<word><six letters>`, the letters drawn from `letters`.
inline bool isHiddenForm(std::string_view candidate, std::string_view name, std::string_view word, std::string_view letters) {
  const std::string prefix = "." + std::string(name) + "." + std::string(word);
  if (candidate.size() != prefix.size() + 6 || !candidate.starts_with(prefix)) return false;
  return std::all_of(candidate.end() - 6, candidate.end(), [&](char c) { return letters.find(c) != std::string_view::npos; });
}

// Whether `candidate` is exactly such a name beside `name`.
inline bool isHiddenNameOf(std::string_view candidate, std::string_view name) {
  return isHiddenForm(candidate, name, kHiddenNameMark, kHiddenNameLetters);
}

// Whether `candidate` has the form earlier versions gave their hidden names, ".<name>.XXXXXX" with
// six letters or digits. A person's own ".<name>.backup" has it too, so such a name alone tells
// nothing.
inline bool isEarlierHiddenNameOf(std::string_view candidate, std::string_view name) {
  return isHiddenForm(candidate, name, "", kHiddenNameLetters);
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
// names of exactly that form (and, with `earlierForm`, of the earlier versions' form too), of
// entries of `type` (S_IFDIR or S_IFREG; a link is neither) that the writer owns. The system's
// error when the folder cannot be listed.
inline std::expected<std::vector<std::string>, int> ownLeftovers(int folder, std::string_view name, mode_t type,
                                                                 bool earlierForm = false) {
  auto names = folderNames(folder);
  if (!names) return names;
  std::erase_if(*names, [&](const std::string& candidate) {
    struct stat st {};
    const bool named = isHiddenNameOf(candidate, name) || (earlierForm && isEarlierHiddenNameOf(candidate, name));
    return !named || ::fstatat(folder, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & S_IFMT) != type ||
           st.st_uid != ::geteuid();
  });
  return names;
}

}  // namespace shared
