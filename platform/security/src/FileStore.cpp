#include "FileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

namespace platform::security {
namespace {

using nlohmann::json;

constexpr std::string_view kSuffix = ".item";
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr int kFormatVersion = 1;

std::string hexOf(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<Bytes> bytesOfHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string randomHex(std::size_t bytes) {
  Bytes random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    // Unique names still follow from the process id and a counter.
    static std::atomic<std::uint64_t> counter{0};
    const auto fallback = static_cast<std::uint64_t>(getpid()) << 32 | counter++;
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(fallback >> (8 * (i % 8)));
  }
  return hexOf(random);
}

// Attribute values are stored as [type, value]; texts and bytes as hex, so any bytes survive.
std::optional<json> encodeValue(const Value& value) {
  if (auto* b = std::get_if<bool>(&value)) return json::array({"b", *b});
  if (auto* i = std::get_if<std::int64_t>(&value)) return json::array({"i", *i});
  if (auto* s = std::get_if<std::string>(&value)) return json::array({"s", hexOf(bytesOf(*s))});
  if (auto* d = std::get_if<Bytes>(&value)) return json::array({"d", hexOf(*d)});
  return std::nullopt;
}

std::optional<Value> decodeValue(const json& entry) {
  const auto& type = entry.at(0).get_ref<const std::string&>();
  const auto& raw = entry.at(1);
  if (type == "b") return Value(raw.get<bool>());
  if (type == "i") return Value(raw.get<std::int64_t>());
  auto bytes = bytesOfHex(raw.get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  if (type == "s") return Value(std::string(bytes->begin(), bytes->end()));
  if (type == "d") return Value(std::move(*bytes));
  return std::nullopt;
}

std::string encodeRecord(const Record& record) {
  json items = json::array();
  for (const auto& item : record.items) {
    json attributes = json::object();
    for (const auto& [key, value] : item.attributes.entries())
      if (auto encoded = encodeValue(value)) attributes[key] = std::move(*encoded);
    items.push_back({{"class", item.itemClass}, {"attributes", std::move(attributes)}, {"value", hexOf(item.value)}});
  }
  return json{{"version", kFormatVersion}, {"sequence", record.sequence}, {"pair", record.pairId}, {"items", std::move(items)}}
      .dump();
}

std::optional<Record> decodeRecord(std::string_view text, std::string fileName) {
  try {
    const json doc = json::parse(text);
    if (doc.at("version").get<int>() != kFormatVersion) return std::nullopt;
    Record record;
    record.fileName = std::move(fileName);
    record.sequence = doc.at("sequence").get<std::uint64_t>();
    record.pairId = doc.at("pair").get<std::string>();
    for (const auto& entry : doc.at("items")) {
      StoredItem item;
      item.itemClass = entry.at("class").get<std::string>();
      for (const auto& [key, raw] : entry.at("attributes").items()) {
        auto value = decodeValue(raw);
        if (!value) return std::nullopt;
        item.attributes.set(key, std::move(*value));
      }
      auto value = bytesOfHex(entry.at("value").get_ref<const std::string&>());
      if (!value) return std::nullopt;
      item.value = std::move(*value);
      record.items.push_back(std::move(item));
    }
    return record;
  } catch (const json::exception&) {
    return std::nullopt;  // not a record this version wrote
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Locks the folder's lock file; the lock ends when the descriptor closes.
std::expected<std::unique_ptr<Fd>, OSStatus> lockFolder(const std::filesystem::path& folder, int operation) {
  auto fd = std::make_unique<Fd>(::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd->get() < 0) return std::unexpected(errSecIO);
  while (::flock(fd->get(), operation) != 0)
    if (errno != EINTR) return std::unexpected(errSecIO);
  return fd;
}

// Creates the folder and any missing parents, each private to the user, and makes sure the
// store folder itself is 0700 even when it was made by someone else's umask.
bool ensureFolder(const std::filesystem::path& folder) {
  std::filesystem::path path;
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return (info.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

std::optional<std::string> readFile(int dirFd, const std::string& name) {
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool isRecordName(std::string_view name) { return name.size() > kSuffix.size() && name.ends_with(kSuffix) && name[0] != '.'; }

std::uint64_t sequenceOfName(std::string_view name) {
  std::uint64_t value = 0;
  for (char c : name.substr(0, 16)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Names in the folder. A missing folder has none.
std::expected<std::vector<std::string>, OSStatus> listNames(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return errno == ENOENT ? std::expected<std::vector<std::string>, OSStatus>{} : std::unexpected(errSecIO);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

}  // namespace

// Readers take no lock: each record is one file, replaced by rename, so a reader sees every
// record whole, both halves of a key pair together.
std::expected<std::vector<RecordPtr>, OSStatus> FileStore::readAll() const {
  if (folder_.empty()) return std::unexpected(errSecIO);
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<RecordPtr>{};  // nothing stored yet
    return std::unexpected(errSecIO);
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::unexpected(errSecIO);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (isRecordName(entry->d_name)) names.emplace_back(entry->d_name);

  std::lock_guard lock(cacheMutex_);
  std::map<std::string, Cached, std::less<>> seen;
  std::vector<RecordPtr> records;
  for (auto& name : names) {
    // A file that cannot be read or parsed is left alone and skipped: it is never a record
    // this store wrote completely, since every write is a rename of a finished file. A file
    // removed since the listing is simply gone.
    struct stat info {};
    if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    Cached identity{info.st_ino, info.st_size, std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec, nullptr};
    if (auto it = cache_.find(name); it != cache_.end() && it->second.inode == identity.inode &&
                                     it->second.size == identity.size && it->second.changed == identity.changed) {
      identity.record = it->second.record;
    } else {
      auto text = readFile(::dirfd(dir), name);
      if (!text) continue;
      auto record = decodeRecord(*text, name);
      if (!record) continue;
      identity.record = std::make_shared<const Record>(std::move(*record));
    }
    records.push_back(identity.record);
    seen.emplace(std::move(name), std::move(identity));
  }
  ::closedir(dir);
  cache_ = std::move(seen);  // forget records that are gone
  std::sort(records.begin(), records.end(), [](const RecordPtr& a, const RecordPtr& b) {
    return a->sequence != b->sequence ? a->sequence < b->sequence : a->fileName < b->fileName;
  });
  return records;
}

OSStatus FileStore::writeRecord(const Record& record) const {
  const std::string text = encodeRecord(record);
  const auto temp = folder_ / (std::string(kTempPrefix) + randomHex(8));
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return errSecIO;
    const bool written = writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
    if (::close(fd.release()) != 0 || !written) {
      ::unlink(temp.c_str());
      return errSecIO;
    }
  }
  if (::rename(temp.c_str(), (folder_ / record.fileName).c_str()) != 0) {
    ::unlink(temp.c_str());
    return errSecIO;
  }
  Fd dirFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dirFd.get() >= 0 && ::fsync(dirFd.get()) == 0 ? errSecSuccess : errSecIO;
}

std::expected<const std::vector<RecordPtr>*, OSStatus> FileStore::Transaction::records() {
  if (!records_) {
    auto read = store_.readAll();
    if (!read) return std::unexpected(read.error());
    records_ = std::move(*read);
  }
  return &*records_;
}

OSStatus FileStore::Transaction::add(std::vector<StoredItem> items) {
  auto names = listNames(store_.folder_);
  if (!names) return names.error();
  std::uint64_t last = 0;
  for (const auto& name : *names)
    if (isRecordName(name)) last = std::max(last, sequenceOfName(name));
  Record record;
  record.sequence = last + 1;
  record.pairId = randomHex(16);
  char prefix[17];
  std::snprintf(prefix, sizeof prefix, "%016llx", static_cast<unsigned long long>(record.sequence));
  record.fileName = std::string(prefix) + "-" + record.pairId + std::string(kSuffix);
  record.items = std::move(items);
  const OSStatus status = store_.writeRecord(record);
  if (status == errSecSuccess && records_) records_->push_back(std::make_shared<const Record>(std::move(record)));
  return status;
}

OSStatus FileStore::Transaction::rewrite(const Record& record) {
  if (!record.items.empty()) return store_.writeRecord(record);
  if (::unlink((store_.folder_ / record.fileName).c_str()) != 0 && errno != ENOENT) return errSecIO;
  Fd dirFd(::open(store_.folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dirFd.get() >= 0 && ::fsync(dirFd.get()) == 0 ? errSecSuccess : errSecIO;
}

OSStatus FileStore::update(const std::function<OSStatus(Transaction&)>& change) {
  if (folder_.empty() || !ensureFolder(folder_)) return errSecIO;
  auto lock = lockFolder(folder_, LOCK_EX);
  if (!lock) return lock.error();
  // Writers hold this lock while a temporary file exists, so any left now is from a writer
  // that died before its rename.
  if (auto names = listNames(folder_))
    for (const auto& name : *names)
      if (name.starts_with(kTempPrefix)) ::unlink((folder_ / name).c_str());
  Transaction transaction(*this);
  return change(transaction);
}

}  // namespace platform::security
