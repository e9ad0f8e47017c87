/*
 * Provides the file access that signing and verifying share: walking a folder tree, opening a path
 * below a folder, reading a small file and hashing. Access goes through folder descriptors with
 * links not followed, so a link found in the tree is reported as an item and not entered. walkTree
 * hands the visitor the root and then the contents, and the first error from the visitor ends the
 * walk.
 */
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "Internal.h"
#include "platform/codesign/CodeSign.h"

namespace platform::codesign::detail {
namespace {

constexpr int kMaxDepth = 128;

Error invalid(std::string message) { return Error{Error::Code::invalid, std::move(message)}; }

std::expected<void, Error> walkFolder(int dirFd, std::string& path, int depth, const Visitor& visit) {
  // The root's contents are depth 0. Two descriptors stay open for each level of nesting, so the
  // limit bounds those as well as the recursion.
  if (depth > kMaxDepth) return std::unexpected(invalid("folders nested too deeply"));
  // closedir closes the descriptor it was given, while dirFd belongs to the caller and is still
  // needed for the calls below, so the listing gets a duplicate.
  const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return std::unexpected(invalid(fmt::format("cannot list {}", path)));
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listFd));
  if (!dir) {
    ::close(listFd);
    return std::unexpected(invalid(fmt::format("cannot list {}", path.empty() ? "." : path)));
  }
  const std::size_t base = path.size();
  while (true) {
    // readdir returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(invalid(fmt::format("cannot list {}", path)));
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // Cuts the previous name off again: with the prefix "a/" the base is 2, and the name "b" makes
    // "a/b".
    path.resize(base);
    path += name;
    struct stat st {};
    if (::fstatat(dirFd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(invalid(fmt::format("cannot read {}", path)));
    }
    // A folder is visited before its contents. The item is a temporary over reused buffers, so a
    // visitor copies what it wants to keep.
    if (auto ok = visit(WalkItem{path, dirFd, item->d_name, st}); !ok) return ok;
    if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dirFd, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      // Device and inode must match what the visitor was shown; a folder swapped in between ends
      // the walk.
      if (!child || ::fstat(child.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return std::unexpected(invalid(fmt::format("cannot open {}", path)));
      }
      std::string childPath = path + '/';
      if (auto ok = walkFolder(child.get(), childPath, depth + 1, visit); !ok) return ok;
    }
  }
  path.resize(base);
  return {};
}

}  // namespace

// Opens one component at a time, because O_NOFOLLOW on a whole path guards only its last part.
// rootFd stays with the caller. The error is an errno value.
std::expected<Fd, int> openBelow(int rootFd, std::string_view relative, int flags) {
  Fd current;
  int at = rootFd;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const std::string name(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    const bool last = slash == std::string_view::npos;
    const int stepFlags = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Fd next(::openat(at, name.c_str(), stepFlags));
    // A link in the way is reported as if the name did not exist.
    if (!next) return std::unexpected(errno == ELOOP ? ENOENT : errno);
    current = std::move(next);
    at = current.get();
    if (last) return current;
    start = slash + 1;
  }
}

// EINVAL stands for something other than a regular file and EFBIG for one over the limit; callers
// tell these from read errors. The size is fixed at the start, so a file that shrinks gives a
// shorter text.
std::expected<std::string, int> readAll(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(EFBIG);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  text.resize(done);
  return text;
}

bool hashFd(int fd, Digest& digest, std::uint64_t& size, std::uint64_t most) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::vector<unsigned char> buffer(1 << 20);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || sha256 == nullptr || EVP_DigestInit_ex(ctx.get(), sha256, nullptr) != 1) return false;
  size = 0;
  // Going on while size equals most lets a longer file show itself. With most at 10, a 3 MiB file
  // can pass the limit on its first read, and the loop stops there. The digest then covers just a
  // part, so a caller that sets a limit must compare the size too.
  while (size <= most) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return false;
    size += static_cast<std::uint64_t>(got);
  }
  unsigned int length = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
}

Digest digestOf(std::string_view bytes) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::expected<void, Error> walkTree(int rootFd, const Visitor& visit) {
  struct stat st {};
  if (::fstat(rootFd, &st) != 0) return std::unexpected(invalid("cannot read the bundle folder"));
  if (auto ok = visit(WalkItem{".", rootFd, ".", st}); !ok) return ok;
  std::string path;  // the prefix of the entries below: "" here, "a/b/" further down
  return walkFolder(rootFd, path, 0, visit);
}

// Compares whole paths from the root, so the signature files of a nested bundle do not match and
// are listed and hashed like other files.
bool isOwnSignatureFile(std::string_view path) { return path == kManifestPath || path == kManifestSignaturePath; }

std::expected<EntryType, Error> entryTypeOf(std::string_view path, const struct stat& st) {
  // Signing and verifying both come through here, so they refuse the same items. Mode bits on a
  // link are ignored.
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 && !S_ISLNK(st.st_mode)) {
    return std::unexpected(invalid(fmt::format("set-user-ID or set-group-ID entry: {}", path)));
  }
  if (S_ISDIR(st.st_mode)) return EntryType::directory;
  if (S_ISREG(st.st_mode)) return EntryType::file;
  if (S_ISLNK(st.st_mode)) return EntryType::symlink;
  return std::unexpected(invalid(fmt::format("device, FIFO or socket: {}", path)));
}

}  // namespace platform::codesign::detail
