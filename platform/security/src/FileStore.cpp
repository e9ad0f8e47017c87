#include "FileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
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

// The sequence number a record file's name starts with: hexadecimal digits up to the first '-'.
// Nothing when the name does not start with a number, or with one no record can have (the
// largest value is never given out, so the next number can never wrap to zero).
std::optional<std::uint64_t> sequenceOfName(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name.substr(0, dash)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  if (value == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return value;
}

std::optional<Record> decodeRecord(std::string_view text, std::string fileName) {
  // The parser stops at a NUL byte as if the text ended there; a NUL is never part of JSON text,
  // so a file holding one is not a record.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const auto named = sequenceOfName(fileName);
  if (!named) return std::nullopt;
  try {
    const json doc = json::parse(text);
    if (doc.at("version").get<int>() != kFormatVersion) return std::nullopt;
    Record record;
    record.fileName = std::move(fileName);
    record.sequence = doc.at("sequence").get<std::uint64_t>();
    if (record.sequence != *named) return std::nullopt;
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

// A record file this store may use: a regular file of the effective user that no one else may
// read or write, within the size bound.
bool trustedRecordFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0 &&
         info.st_size <= FileStore::kMaxRecordSize;
}

std::optional<std::string> readRecordFile(int folder, const std::string& name, struct stat& info) {
  // No link is followed, and a file swapped in since it was looked at is checked again.
  Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !trustedRecordFile(info)) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(FileStore::kMaxRecordSize)) return std::nullopt;  // grew meanwhile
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

// Names in an open folder.
std::expected<std::vector<std::string>, OSStatus> listNames(int folder) {
  const int fd = ::dup(folder);
  if (fd < 0) return std::unexpected(errSecIO);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::unexpected(errSecIO);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

std::int64_t changeTime(const struct stat& info) {
  return std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec;
}

}  // namespace

StoreFailure FileStore::failure(std::string_view reason, std::string_view name) const {
  const auto path = name.empty() ? folder_ : folder_ / name;
  return {errSecIO, fmt::format("The keychain {} {} {}.", name.empty() ? "folder" : "file", path.string(), reason)};
}

std::expected<std::optional<Fd>, StoreFailure> FileStore::openFolder(bool create) const {
  if (folder_.empty()) return std::unexpected(StoreFailure{errSecIO, "There is no keychain folder: neither HOME nor XDG_DATA_HOME is set."});
  bool created = false;
  for (;;) {
    Fd fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      const int error = errno;
      if (error == ENOENT && !created) {
        if (!create) return std::optional<Fd>{};
        // Missing parents are made private too; folders that exist are left as they are.
        std::filesystem::path path;
        for (const auto& part : folder_.parent_path()) {
          path /= part;
          if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failure(std::strerror(errno)));
        }
        if (::mkdir(folder_.c_str(), 0700) == 0) {
          created = true;
        } else if (errno != EEXIST) {
          return std::unexpected(failure(std::strerror(errno)));
        }
        continue;
      }
      struct stat info {};
      if ((error == ELOOP || error == ENOTDIR) && ::lstat(folder_.c_str(), &info) == 0) {
        return std::unexpected(failure(S_ISLNK(info.st_mode) ? "is a symbolic link" : "is not a folder"));
      }
      return std::unexpected(failure(std::strerror(error)));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(failure(std::strerror(errno)));
    // Only a folder made just now may have its mode set: the umask may have taken owner bits.
    if (created && (info.st_mode & 07777) != 0700 && info.st_uid == ::geteuid()) {
      if (::fchmod(fd.get(), 0700) != 0 || ::fstat(fd.get(), &info) != 0) return std::unexpected(failure(std::strerror(errno)));
    }
    if (info.st_uid != ::geteuid()) return std::unexpected(failure(fmt::format("is owned by uid {}", info.st_uid)));
    if (info.st_mode & S_IWOTH) return std::unexpected(failure("is writable by others"));
    if (info.st_mode & S_IWGRP) return std::unexpected(failure("is writable by its group"));
    return std::optional<Fd>(std::move(fd));
  }
}

// Readers take no lock: each record is one file, replaced by rename, so a reader sees every
// record whole, both halves of a key pair together.
std::expected<std::vector<RecordPtr>, StoreFailure> FileStore::readAll() const {
  auto folder = openFolder(false);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::vector<RecordPtr>{};  // nothing stored yet
  return readAllIn((*folder)->get());
}

std::expected<std::vector<RecordPtr>, StoreFailure> FileStore::readAllIn(int folder) const {
  auto names = listNames(folder);
  if (!names) return std::unexpected(failure("cannot be listed"));

  std::lock_guard lock(cacheMutex_);
  std::map<std::string, Cached, std::less<>> seen;
  std::vector<RecordPtr> records;
  for (auto& name : *names) {
    // A file that cannot be read or parsed, or that someone else could have written, is left
    // alone and skipped: it is never a record this store wrote completely, since every write is
    // a rename of a finished private file. A file removed since the listing is simply gone.
    if (!isRecordName(name) || !sequenceOfName(name)) continue;
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !trustedRecordFile(info)) continue;
    Cached identity{info.st_ino, info.st_size, changeTime(info), nullptr};
    if (auto it = cache_.find(name); it != cache_.end() && it->second.inode == identity.inode &&
                                     it->second.size == identity.size && it->second.changed == identity.changed) {
      identity.record = it->second.record;
    } else {
      ++fileReads_;
      auto text = readRecordFile(folder, name, info);
      if (!text) continue;  // changed while it was read: looked at afresh next time
      identity = {info.st_ino, info.st_size, changeTime(info), nullptr};
      if (auto record = decodeRecord(*text, name)) identity.record = std::make_shared<const Record>(std::move(*record));
    }
    if (identity.record) records.push_back(identity.record);
    seen.emplace(std::move(name), std::move(identity));
  }
  cache_ = std::move(seen);  // forget records that are gone
  std::sort(records.begin(), records.end(), [](const RecordPtr& a, const RecordPtr& b) {
    return a->sequence != b->sequence ? a->sequence < b->sequence : a->fileName < b->fileName;
  });
  return records;
}

OSStatus FileStore::writeRecord(int folder, const Record& record) const {
  const std::string text = encodeRecord(record);
  const std::string temp = std::string(kTempPrefix) + randomHex(8);
  {
    Fd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return errSecIO;
    const bool written = writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
    if (::close(fd.release()) != 0 || !written) {
      ::unlinkat(folder, temp.c_str(), 0);
      return errSecIO;
    }
  }
  if (::renameat(folder, temp.c_str(), folder, record.fileName.c_str()) != 0) {
    ::unlinkat(folder, temp.c_str(), 0);
    return errSecIO;
  }
  return ::fsync(folder) == 0 ? errSecSuccess : errSecIO;
}

std::expected<const std::vector<RecordPtr>*, OSStatus> FileStore::Transaction::records() {
  if (!records_) {
    auto read = store_.readAllIn(folder_);
    if (!read) return std::unexpected(read.error().status);
    records_ = std::move(*read);
  }
  return &*records_;
}

OSStatus FileStore::Transaction::add(std::vector<StoredItem> items) {
  auto names = listNames(folder_);
  if (!names) return names.error();
  std::uint64_t last = 0;
  for (const auto& name : *names)
    if (isRecordName(name)) last = std::max(last, sequenceOfName(name).value_or(0));
  // The largest number is never given out (a name carrying it is not a record).
  if (last + 1 == std::numeric_limits<std::uint64_t>::max()) return errSecIO;
  Record record;
  record.sequence = last + 1;
  record.pairId = randomHex(16);
  record.fileName = fmt::format("{:016x}-{}{}", record.sequence, record.pairId, kSuffix);
  record.items = std::move(items);
  const OSStatus status = store_.writeRecord(folder_, record);
  if (status == errSecSuccess && records_) records_->push_back(std::make_shared<const Record>(std::move(record)));
  return status;
}

OSStatus FileStore::Transaction::rewrite(const Record& record) {
  if (!record.items.empty()) return store_.writeRecord(folder_, record);
  if (::unlinkat(folder_, record.fileName.c_str(), 0) != 0 && errno != ENOENT) return errSecIO;
  return ::fsync(folder_) == 0 ? errSecSuccess : errSecIO;
}

OSStatus FileStore::update(const std::function<OSStatus(Transaction&)>& change, Missing missing, StoreFailure* failed) {
  auto fail = [&](StoreFailure why) {
    if (failed) *failed = why;
    return why.status;
  };
  auto folder = openFolder(missing == Missing::create);
  if (!folder) return fail(folder.error());
  if (!*folder) return errSecItemNotFound;  // a store never written holds nothing to change
  const int dir = (*folder)->get();
  // The lock ends when its descriptor closes. A link in its place is never followed: it could
  // make the store create a file anywhere.
  Fd lock(::openat(dir, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (lock.get() < 0) {
    return fail(this->failure(errno == ELOOP ? "is a symbolic link" : std::strerror(errno), ".lock"));
  }
  struct stat info {};
  if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(this->failure("is not a regular file", ".lock"));
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(this->failure(std::strerror(errno), ".lock"));
  // Writers hold this lock while a temporary file exists, so any left now is from a writer
  // that died before its rename.
  if (auto names = listNames(dir))
    for (const auto& name : *names)
      if (name.starts_with(kTempPrefix)) ::unlinkat(dir, name.c_str(), 0);
  Transaction transaction(*this, dir);
  return change(transaction);
}

}  // namespace platform::security
