// The installer archive's unpacker: tar (ustar, GNU long names, pax path records), written
// below one folder and nowhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <cstring>
#include <string>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "Unpack.h"
#include "platform/update/Update.h"

namespace platform::update {

namespace {

constexpr std::size_t kBlock = 512;

UpdateError unsafe(std::string detail) { return UpdateError{UpdateError::Kind::unsafeArchive, std::move(detail)}; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Where the archive's bytes come from: a text in memory, or a file read a block at a time so
// that an archive of any size unpacks in a small, fixed amount of memory.
class Source {
 public:
  virtual ~Source() = default;
  // Exactly `n` bytes into `out`, or false when the archive ends first (or cannot be read).
  virtual bool read(char* out, std::size_t n) = 0;
  bool skip(std::uint64_t n) {
    char scrap[kBlock];
    while (n > 0) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scrap));
      if (!read(scrap, step)) return false;
      n -= step;
    }
    return true;
  }
};

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  bool read(char* out, std::size_t n) override {
    if (n > text_.size()) return false;
    std::memcpy(out, text_.data(), n);
    text_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view text_;
};

class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  bool read(char* out, std::size_t n) override {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, out, n, offset_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
      offset_ += got;
    }
    return true;
  }

 private:
  int fd_;
  off_t offset_ = 0;
};

// The longest GNU long-name or pax record kept: names are far shorter, and a larger one would
// only make the unpacker hold it in memory.
constexpr std::uint64_t kMaxRecord = 64 * 1024;

// A NUL-terminated field of a header, or the whole field when it has no NUL.
std::string field(const char* header, std::size_t offset, std::size_t length) {
  const char* start = header + offset;
  return std::string(start, ::strnlen(start, length));
}

std::optional<std::uint64_t> octal(const char* header, std::size_t offset, std::size_t length) {
  std::uint64_t value = 0;
  bool digits = false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = header[offset + i];
    if (c == '\0' || c == ' ') {
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  return value;
}

bool checksumMatches(const char* header) {
  const auto stored = octal(header, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(header[i]);
  }
  return sum == *stored;
}

// The components of an entry's path, "." and empty ones dropped; refuses absolute paths and "..".
std::expected<std::vector<std::string>, UpdateError> components(const std::string& path) {
  if (path.empty()) return std::unexpected(unsafe("an entry without a name"));
  if (path.front() == '/') return std::unexpected(unsafe("an absolute path: " + path));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, slash - start);
    if (part == "..") return std::unexpected(unsafe("a path with \"..\": " + path));
    if (!part.empty() && part != ".") out.push_back(part);
    start = slash + 1;
  }
  return out;
}

// Whether a link at `parents`/<name> with `target` stays inside, by the names alone.
bool staysInside(std::vector<std::string> place, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t slash = std::min(target.find('/', start), target.size());
    const std::string part = target.substr(start, slash - start);
    if (part == "..") {
      if (place.empty()) return false;
      place.pop_back();
    } else if (!part.empty() && part != ".") {
      place.push_back(part);
    }
    start = slash + 1;
  }
  return true;
}

// Opens (making when missing) each folder of `parents` below `root`, never through a link.
std::expected<Fd, UpdateError> openParents(int root, const std::vector<std::string>& parents, const std::string& path) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (const auto& name : parents) {
    if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(UpdateError{UpdateError::Kind::launch, "cannot make " + path + ": " + std::strerror(errno)});
    }
    Fd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(unsafe("a path through a link or a file: " + path));
    current = std::move(next);
  }
  return current;
}

// Permission bits kept: no set-user-ID, set-group-ID or sticky bit, no write for group or others.
mode_t keptMode(std::uint64_t mode) { return static_cast<mode_t>(mode & 0755); }

// pax records "<length> <key>=<value>\n"; only the path and link target are used.
void readPax(std::string_view data, std::string& path, std::string& link) {
  while (!data.empty()) {
    const std::size_t space = data.find(' ');
    if (space == std::string_view::npos) return;
    std::size_t length = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length <= space + 1 || length > data.size()) return;
    std::string_view record = data.substr(space + 1, length - space - 1);
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    const std::size_t equals = record.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view key = record.substr(0, equals);
      if (key == "path") path = std::string(record.substr(equals + 1));
      if (key == "linkpath") link = std::string(record.substr(equals + 1));
    }
    data.remove_prefix(length);
  }
}

// Follows `path` (relative to `root`) as the kernel would, every link on the way included, and
// tells whether it stays below `root`. A name that does not exist counts as a folder, so ".."
// after it is taken as going back up (an answer on the safe side).
bool resolvesInside(const std::filesystem::path& root, const std::string& path) {
  std::deque<std::string> pending;
  auto push = [&pending](const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t slash = std::min(text.find('/', start), text.size());
      parts.push_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  push(path);
  std::vector<std::string> stack;
  int hops = 0;
  while (!pending.empty()) {
    const std::string part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    std::filesystem::path here = root;
    for (const auto& name : stack) here /= name;
    here /= part;
    struct stat status {};
    if (::lstat(here.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      if (++hops > 40) return false;
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(here, error).string();
      if (error || target.empty() || target.front() == '/') return false;
      push(target);
      continue;
    }
    stack.push_back(part);
  }
  return true;
}

}  // namespace

namespace {

std::uint64_t padding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

std::expected<void, UpdateError> unpack(Source& archive, int into, const std::filesystem::path& intoPath) {
  std::string longName;
  std::string longLink;
  std::vector<std::string> links;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    char header[kBlock];
    if (!archive.read(header, kBlock)) return std::unexpected(unsafe("the archive ends inside a header"));
    bool zero = true;
    for (std::size_t i = 0; i < kBlock && zero; ++i) zero = header[i] == '\0';
    if (zero) break;
    if (!checksumMatches(header)) return std::unexpected(unsafe("a damaged header"));
    const auto size = octal(header, 124, 12);
    const auto mode = octal(header, 100, 8);
    if (!size || !mode) return std::unexpected(unsafe("a damaged header"));

    const char type = header[156];
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      if (*size > kMaxRecord) return std::unexpected(unsafe("a name record of " + std::to_string(*size) + " bytes"));
      std::string data(static_cast<std::size_t>(*size), '\0');
      if (!archive.read(data.data(), data.size()) || !archive.skip(padding(*size))) {
        return std::unexpected(unsafe("the archive ends inside an entry"));
      }
      if (type == 'L' || type == 'K') {
        data.resize(::strnlen(data.data(), data.size()));
        (type == 'L' ? longName : longLink) = std::move(data);
      } else if (type == 'x') {
        readPax(data, longName, longLink);
      }
      continue;
    }

    std::string path = std::exchange(longName, {});
    if (path.empty()) {
      const std::string prefix = field(header, 345, 155);
      path = field(header, 0, 100);
      // Only POSIX ustar headers have a prefix there; GNU ones keep other fields in its place.
      if (!prefix.empty() && std::memcmp(header + 257, "ustar", 6) == 0) path = prefix + "/" + path;
    }
    std::string target = std::exchange(longLink, {});
    if (target.empty()) target = field(header, 157, 100);

    auto parts = components(path);
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty()) {
      if (type == '5') {  // "./" itself
        if (!archive.skip(*size + padding(*size))) return std::unexpected(unsafe("the archive ends inside an entry"));
        continue;
      }
      return std::unexpected(unsafe("an entry without a name"));
    }
    const std::string name = parts->back();
    parts->pop_back();

    switch (type) {
      case '0':
      case '\0':
      case '7':
      case '5':
      case '2':
        break;
      case '1':
        return std::unexpected(unsafe("a hard link: " + path));
      case '3':
      case '4':
        return std::unexpected(unsafe("a device: " + path));
      case '6':
        return std::unexpected(unsafe("a FIFO: " + path));
      default:
        return std::unexpected(unsafe("an entry of unknown type: " + path));
    }
    if (type == '2' && !staysInside(*parts, target)) {
      return std::unexpected(unsafe("a link that leads out: " + path + " -> " + target));
    }

    auto parent = openParents(into, *parts, path);
    if (!parent) return std::unexpected(parent.error());
    const int at = parent->get();
    // Folders and links carry no data; whatever a header announces for them is passed over.
    std::uint64_t left = *size;
    if (type == '5') {
      if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(UpdateError{UpdateError::Kind::launch, "cannot make " + path});
      }
      Fd folder(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder.valid()) return std::unexpected(unsafe("a folder over a link or a file: " + path));
      ::fchmod(folder.get(), keptMode(*mode) | 0700);
    } else if (type == '2') {
      if (::symlinkat(target.c_str(), at, name.c_str()) != 0) return std::unexpected(unsafe("a second entry for " + path));
      std::string where;
      for (const auto& part : *parts) where += part + "/";
      links.push_back(where + name);
    } else {
      Fd file(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file.valid()) return std::unexpected(unsafe("a second entry for " + path));
      while (left > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        if (!archive.read(buffer.data(), step)) return std::unexpected(unsafe("the archive ends inside an entry"));
        for (std::size_t written = 0; written < step;) {
          const ssize_t n = ::write(file.get(), buffer.data() + written, step - written);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return std::unexpected(UpdateError{UpdateError::Kind::launch, "cannot write " + path});
          written += static_cast<std::size_t>(n);
        }
        left -= step;
      }
      ::fchmod(file.get(), keptMode(*mode));
    }
    if (!archive.skip(left + padding(*size))) return std::unexpected(unsafe("the archive ends inside an entry"));
  }

  // Names alone do not tell where a link through other links ends: every link is followed on
  // disk, link by link, and must still end inside.
  for (const auto& link : links) {
    if (!resolvesInside(intoPath, link)) return std::unexpected(unsafe("a link that leads out: " + link));
  }
  return {};
}

}  // namespace

std::expected<void, UpdateError> unpackArchive(std::string_view archive, const std::filesystem::path& into) {
  Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(UpdateError{UpdateError::Kind::launch, "cannot open " + into.string()});
  TextSource source(archive);
  return unpack(source, root.get(), into);
}

namespace detail {

std::expected<void, UpdateError> unpackArchiveFile(int archive, int into) {
  FileSource source(archive);
  // The folder as it was opened, whatever its path may name by now.
  return unpack(source, into, "/proc/self/fd/" + std::to_string(into));
}

}  // namespace detail

}  // namespace platform::update
