#include "FileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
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

// Removes the temporary files in an open folder. Names are looked at where readdir leaves them,
// without a copy: a folder holds a file per key, and only a few names (if any) are temporary.
void removeTemporaryFiles(int folder) {
  const int fd = ::dup(folder);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  ::rewinddir(dir);
  std::vector<std::string> temporary;
  while (const dirent* entry = ::readdir(dir))
    if (std::string_view(entry->d_name).starts_with(kTempPrefix)) temporary.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const auto& name : temporary) ::unlinkat(folder, name.c_str(), 0);
}

std::int64_t changeTime(const struct stat& info) {
  return std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec;
}

std::int64_t modificationTime(const struct stat& info) {
  return std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// A file system that stamps changes with the clock's tick (the coarse clock) gives a change made
// later within the same tick the same time. So when `time` is the current tick, this waits (a tick
// at most) until the clock has moved on. A time past the tick is a fine-grained stamp: a file
// system that gives those stamps the next change after its time was read a later time anyway.
void waitPastTick(std::int64_t time) {
  for (int tries = 0; tries < 50; ++tries) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return;
    const std::int64_t tick = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    if (time != tick) return;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

constexpr std::string_view kIndexName = ".index";
constexpr std::string_view kIndexHeader = "corvane-keychain-index 1\n";
// Past this many stale lines (beyond the live ones) the index is written afresh.
constexpr std::size_t kStaleSlack = 64;

std::string optionalHex(const std::optional<std::string>& text) { return text ? hexOf(bytesOf(*text)) : "-"; }

// "+\t<file>\t<class>\t<label>\t<tag>\t<store>" with hex values ("-" when absent); the class is
// "k" for keys, "c" for certificates, else its own hex.
std::string classCode(std::string_view itemClass) {
  if (itemClass == kSecClassKey) return "k";
  if (itemClass == kSecClassCertificate) return "c";
  return "x" + hexOf(bytesOf(itemClass));
}
std::optional<std::string> classOfCode(std::string_view code) {
  if (code == "k") return std::string(kSecClassKey);
  if (code == "c") return std::string(kSecClassCertificate);
  if (!code.starts_with("x")) return std::nullopt;
  auto bytes = bytesOfHex(code.substr(1));
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// Where `needle` next occurs in `text` at or after `from` (glibc's memmem: far faster than a
// plain search on the index's megabytes).
std::size_t findIn(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

// A private regular file of the effective user.
std::optional<std::string> untrustedReason(const struct stat& info, uid_t owner = ::geteuid()) {
  if (!S_ISREG(info.st_mode)) return std::string("is not a regular file");
  if (info.st_uid != owner) return fmt::format("is owned by uid {}", info.st_uid);
  if (info.st_mode & 077) return std::string("is open to others");
  return std::nullopt;
}

}  // namespace

StoreFailure FileStore::failure(std::string_view reason, std::string_view name) const {
  const auto path = name.empty() ? folder_ : folder_ / name;
  return {errSecIO, fmt::format("The keychain {} {} {}.", name.empty() ? "folder" : "file", path.string(), reason)};
}

std::expected<std::optional<Fd>, StoreFailure> FileStore::openFolder(bool create, struct stat* status) const {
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
    if (status) *status = info;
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
    auto read = records(Selector{});
    if (!read) return std::unexpected(read.error());
    records_ = std::move(*read);
  }
  return &*records_;
}

std::expected<std::vector<RecordPtr>, OSStatus> FileStore::Transaction::records(const Selector& selector) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(store_.indexMutex_);
    names = store_.selectFiles(selector);
  }
  std::vector<RecordPtr> records;
  for (const auto& name : names)
    if (auto record = store_.readIndexed(folder_, name); record && *record) records.push_back(std::move(*record));
  return records;
}

namespace {
// The index lines that list a record's items.
std::string indexLines(const Record& record) {
  std::string lines;
  for (const auto& item : record.items) {
    const auto* label = item.attributes.get<std::string>(kSecAttrLabel);
    const auto* tag = item.attributes.get<Bytes>(kSecAttrApplicationTag);
    const auto* store = item.attributes.get<std::string>(kCorvaneAttrStoreId);
    lines += fmt::format("+\t{}\t{}\t{}\t{}\t{}\n", record.fileName, classCode(item.itemClass),
                         label ? hexOf(bytesOf(*label)) : "-", tag ? hexOf(*tag) : "-",
                         store ? hexOf(bytesOf(*store)) : "-");
  }
  return lines;
}
}  // namespace

OSStatus FileStore::Transaction::add(std::vector<StoredItem> items) {
  std::uint64_t last = 0;
  {
    std::lock_guard lock(store_.indexMutex_);
    last = store_.index_.lastSequence;
  }
  // The largest number is never given out (a name carrying it is not a record).
  if (last + 1 == std::numeric_limits<std::uint64_t>::max()) return errSecIO;
  Record record;
  record.sequence = last + 1;
  record.pairId = randomHex(16);
  record.fileName = fmt::format("{:016x}-{}{}", record.sequence, record.pairId, kSuffix);
  record.items = std::move(items);
  OSStatus status = store_.writeRecord(folder_, record);
  if (status != errSecSuccess) return status;
  status = store_.appendIndex(folder_, indexLines(record));
  if (status != errSecSuccess) {
    // A record the index does not list is never found: take it back.
    ::unlinkat(folder_, record.fileName.c_str(), 0);
    return status;
  }
  if (records_) records_->push_back(std::make_shared<const Record>(std::move(record)));
  return errSecSuccess;
}

OSStatus FileStore::Transaction::rewrite(const Record& record) {
  const std::string removed = "-\t" + record.fileName + "\n";
  if (!record.items.empty()) {
    if (const OSStatus status = store_.writeRecord(folder_, record); status != errSecSuccess) return status;
    return store_.appendIndex(folder_, removed + indexLines(record));
  }
  if (::unlinkat(folder_, record.fileName.c_str(), 0) != 0 && errno != ENOENT) return errSecIO;
  if (::fsync(folder_) != 0) return errSecIO;
  return store_.appendIndex(folder_, removed);
}

FileStore::IndexState FileStore::refreshIndex(int folder, StoreFailure* why) {
  // Opened without following a link and without waiting for a writer of a FIFO; nothing is read
  // before its status shows it to be the user's own private regular file.
  Fd fd(::openat(folder, kIndexName.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT) {
      index_ = Index{};
      return IndexState::missing;
    }
    // A link, a socket, or a file this user may not read (another user's): set aside.
    if (error == ELOOP || error == ENXIO || error == EACCES) {
      if (why) {
        *why = failure(error == ELOOP   ? "is a symbolic link"
                       : error == ENXIO ? "is not a regular file"
                                        : fmt::format("cannot be read ({})", std::strerror(error)),
                       kIndexName);
      }
      return IndexState::untrusted;
    }
    if (why) *why = failure(std::strerror(error), kIndexName);
    return IndexState::failed;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    if (why) *why = failure(std::strerror(errno), kIndexName);
    return IndexState::failed;
  }
  if (auto reason = untrustedReason(info)) {
    if (why) *why = failure(*reason, kIndexName);
    return IndexState::untrusted;
  }
  // A rewritten index is a new file: read it from the start.
  if (!index_.loaded || index_.inode != info.st_ino || info.st_size < index_.parsed) {
    index_ = Index{};
    index_.inode = info.st_ino;
    selected_.clear();
  }
  if (index_.loaded && info.st_size == index_.parsed) return IndexState::ready;
  if (info.st_size < static_cast<off_t>(kIndexHeader.size())) {
    index_ = Index{};
    return IndexState::missing;  // not an index this version wrote: built again
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) {
    if (why) *why = failure(std::strerror(errno), kIndexName);
    return IndexState::failed;
  }
  auto mapping = std::make_shared<const Mapping>(data, size);
  const std::string_view all(static_cast<const char*>(data), size);
  if (!all.starts_with(kIndexHeader)) {
    index_ = Index{};
    return IndexState::missing;
  }
  // Only whole lines count: a writer appends each change with one write. The text keeps the
  // header's '\n' in front of the first line.
  const std::size_t start = kIndexHeader.size() - 1;
  const std::size_t whole = all.rfind('\n');
  const std::string_view text = all.substr(start, whole + 1 - start);
  const std::size_t from = index_.text.size() - 1;  // where the lines not yet read start
  const std::string_view added = text.substr(from);
  // Records are numbered in the order they are listed, so the last listed number is the largest.
  if (const auto last = added.rfind("\n+\t"); last != std::string_view::npos) {
    const auto name = added.substr(last + 3, added.find('\t', last + 3) - last - 3);
    if (auto sequence = sequenceOfName(name)) index_.lastSequence = std::max(index_.lastSequence, *sequence);
  }
  if (const auto state = added.rfind("\n=\t"); state != std::string_view::npos) {
    const auto digits = added.substr(state + 3, added.find('\n', state + 3) - state - 3);
    std::int64_t time = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    index_.folderTime = error == std::errc{} && end == digits.data() + digits.size() ? time : 0;
  }
  if (added.size() > 1) selected_.clear();
  index_.mapping = std::move(mapping);
  index_.text = text;
  index_.parsed = static_cast<off_t>(whole + 1);
  index_.loaded = true;
  return IndexState::ready;
}

void FileStore::countIndexLines() {
  // One pass from line to line (memchr) over the lines not counted yet; each starts after a '\n'.
  const std::string_view added = index_.text.substr(index_.counted);
  for (std::size_t at = 0; at < added.size(); at = added.find('\n', at + 1)) {
    if (at > 0) ++index_.lines;
    if (at + 2 < added.size() && added[at + 1] == '-' && added[at + 2] == '\t') ++index_.removals;
    if (at + 2 < added.size() && added[at + 1] == '=' && added[at + 2] == '\t') ++index_.states;
  }
  index_.counted = index_.text.size() - 1;
}

FileStore::Mapping::~Mapping() { ::munmap(const_cast<void*>(data), size); }

std::optional<std::pair<std::string, FileStore::IndexItem>> FileStore::parseLine(std::string_view line) {
  const auto fields = splitTabs(line);
  if (fields.size() != 6 || fields[0] != "+" || !isRecordName(fields[1]) || !sequenceOfName(fields[1])) return std::nullopt;
  auto itemClass = classOfCode(fields[2]);
  if (!itemClass) return std::nullopt;
  auto text = [](std::string_view hex) -> std::optional<std::string> {
    auto bytes = hex == "-" ? std::nullopt : bytesOfHex(hex);
    return bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt;
  };
  IndexItem item{std::move(*itemClass), text(fields[3]), std::nullopt, text(fields[5])};
  if (fields[4] != "-") item.tag = bytesOfHex(fields[4]);
  return std::pair{std::string(fields[1]), std::move(item)};
}

FileStore::IndexFiles FileStore::liveFiles() const {
  IndexFiles files;
  std::string_view left(index_.text);
  left.remove_prefix(1);
  while (!left.empty()) {
    const auto end = left.find('\n');
    const std::string_view line = left.substr(0, end);
    left.remove_prefix(end == std::string_view::npos ? left.size() : end + 1);
    if (line.starts_with("-\t")) {
      files.erase(std::string(line.substr(2)));
    } else if (auto parsed = parseLine(line)) {
      files[parsed->first].push_back(std::move(parsed->second));
    }
  }
  return files;
}

namespace {
bool wants(const FileStore::Selector& selector, const FileStore::IndexItem& item) {
  return (selector.itemClass.empty() || item.itemClass == selector.itemClass) &&
         (!selector.label || item.label == *selector.label) && (!selector.tag || item.tag == *selector.tag) &&
         (!selector.store || item.store == *selector.store);
}
}  // namespace

FileStore::IndexFiles FileStore::selectLines(const Selector& selector) const {
  // Where the query names a value, only the lines holding its text are read; otherwise all.
  std::string needle;
  if (selector.label) {
    needle = "\t" + hexOf(bytesOf(*selector.label)) + "\t";
  } else if (selector.tag) {
    needle = "\t" + hexOf(*selector.tag) + "\t";
  } else if (selector.store) {
    needle = "\t" + hexOf(bytesOf(*selector.store)) + "\n";
  }
  IndexFiles selected;
  std::string key;
  if (!needle.empty()) {
    key = selector.itemClass + '\0' + (selector.label ? "l" + *selector.label : "") + '\0' +
          (selector.tag ? "t" + hexOf(*selector.tag) : "") + '\0' + (selector.store ? "s" + *selector.store : "");
    if (auto it = selected_.find(key); it != selected_.end()) return it->second;
  }
  if (needle.empty()) {
    for (auto& [name, items] : liveFiles())
      if (std::any_of(items.begin(), items.end(), [&](const IndexItem& item) { return wants(selector, item); }))
        selected.emplace(name, std::move(items));
    return selected;
  }
  const std::string_view text(index_.text);
  std::map<std::string, std::size_t, std::less<>> names;  // with the place of their first line
  for (auto at = findIn(text, needle, 0); at != std::string_view::npos; at = findIn(text, needle, at + 1)) {
    const auto start = text.rfind('\n', at) + 1;
    const auto end = text.find('\n', at);
    if (auto parsed = parseLine(text.substr(start, end - start)); parsed && wants(selector, parsed->second))
      names.emplace(parsed->first, start - 1);
  }
  // A file counts as it stands after its last "-" line: removed, or listed again after a rewrite.
  for (const auto& [name, first] : names) {
    const std::string minus = "\n-\t" + name + "\n";
    std::size_t after = first;
    for (auto at = findIn(text, minus, first); at != std::string_view::npos; at = findIn(text, minus, at + 1)) after = at + 1;
    std::vector<IndexItem> items;
    const std::string plus = "\n+\t" + name + "\t";
    for (auto at = findIn(text, plus, after); at != std::string_view::npos; at = findIn(text, plus, at + 1)) {
      const auto end = text.find('\n', at + 1);
      if (auto parsed = parseLine(text.substr(at + 1, end - at - 1))) items.push_back(std::move(parsed->second));
    }
    if (std::any_of(items.begin(), items.end(), [&](const IndexItem& item) { return wants(selector, item); }))
      selected.emplace(name, std::move(items));
  }
  if (selected_.size() >= 256) selected_.clear();
  selected_.emplace(std::move(key), selected);
  return selected;
}

OSStatus FileStore::writeIndex(int folder, const IndexFiles& files) {
  std::string text(kIndexHeader);
  for (const auto& [name, items] : files)
    for (const auto& item : items)
      text += fmt::format("+\t{}\t{}\t{}\t{}\t{}\n", name, classCode(item.itemClass), optionalHex(item.label),
                          item.tag ? hexOf(*item.tag) : "-", optionalHex(item.store));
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
  if (::renameat(folder, temp.c_str(), folder, kIndexName.data()) != 0) {
    ::unlinkat(folder, temp.c_str(), 0);
    return errSecIO;
  }
  if (::fsync(folder) != 0) return errSecIO;
  index_ = Index{};
  return refreshIndex(folder, nullptr) == IndexState::ready ? errSecSuccess : errSecIO;
}

OSStatus FileStore::appendIndex(int folder, const std::string& lines) {
  std::lock_guard lock(indexMutex_);
  Fd fd(::openat(folder, kIndexName.data(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || untrustedReason(info)) return errSecIO;
  // An index cut inside a line (by a crash of the system, or by hand) gets that line ended first:
  // the new lines would otherwise run on from it, and the first would be lost.
  char last = '\n';
  if (info.st_size > 0 && ::pread(fd.get(), &last, 1, info.st_size - 1) != 1) return errSecIO;
  if (!writeAll(fd.get(), last == '\n' ? lines : "\n" + lines) || ::fdatasync(fd.get()) != 0) return errSecIO;
  return refreshIndex(folder, nullptr) == IndexState::ready ? errSecSuccess : errSecIO;
}

OSStatus FileStore::ensureIndex(int folder, StoreFailure* why, bool* built) {
  std::lock_guard lock(indexMutex_);
  StoreFailure reason;
  const IndexState state = refreshIndex(folder, &reason);
  if (state == IndexState::ready) return errSecSuccess;
  if (state == IndexState::failed) {
    if (why) *why = reason;
    return reason.status;
  }
  if (state == IndexState::untrusted) {
    if (const OSStatus status = setAsideIndex(folder, reason.description, why); status != errSecSuccess) return status;
  }
  // No index yet (or none to trust): list what the record files hold, once.
  auto records = readAllIn(folder);
  if (!records) {
    if (why) *why = records.error();
    return records.error().status;
  }
  IndexFiles files;
  for (const auto& record : *records) {
    auto& items = files[record->fileName];
    for (const auto& item : record->items) {
      const auto* label = item.attributes.get<std::string>(kSecAttrLabel);
      const auto* tag = item.attributes.get<Bytes>(kSecAttrApplicationTag);
      const auto* store = item.attributes.get<std::string>(kCorvaneAttrStoreId);
      items.push_back({item.itemClass, label ? std::optional(*label) : std::nullopt,
                       tag ? std::optional(*tag) : std::nullopt, store ? std::optional(*store) : std::nullopt});
    }
  }
  const OSStatus status = writeIndex(folder, files);
  if (status != errSecSuccess && why) *why = failure("cannot be indexed");
  if (status == errSecSuccess && built) *built = true;
  return status;
}

OSStatus FileStore::setAsideIndex(int folder, const std::string& reason, StoreFailure* why) {
  // Decided from the entry itself (not followed): the lock keeps this store's writers out meanwhile.
  struct stat info {};
  if (::fstatat(folder, kIndexName.data(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return errSecSuccess;
    if (why) *why = failure(std::strerror(errno), kIndexName);
    return errSecIO;
  }
  std::string done;
  if (S_ISLNK(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    // Nothing worth keeping: the link's target is left as it is, the FIFO is never opened again.
    if (::unlinkat(folder, kIndexName.data(), 0) != 0) {
      if (why) *why = failure(std::strerror(errno), kIndexName);
      return errSecIO;
    }
    done = "Removed it";
  } else {
    // Kept for a look, under one name (an earlier one is replaced), else under a name of its own.
    std::string aside = std::string(kIndexName) + ".untrusted";
    if (::renameat(folder, kIndexName.data(), folder, aside.c_str()) != 0) {
      aside += "-" + randomHex(4);
      if (::renameat(folder, kIndexName.data(), folder, aside.c_str()) != 0) {
        if (why) *why = failure(std::strerror(errno), kIndexName);
        return errSecIO;
      }
    }
    done = "Renamed it to " + aside;
  }
  logLine(fmt::format("{} {}; the index is built again from the item files.", reason, done));
  return errSecSuccess;
}

void FileStore::reconcileIndex(int folder) {
  auto listed = listNames(folder);
  if (!listed) return;
  std::vector<std::string> names;
  for (auto& name : *listed)
    if (isRecordName(name) && sequenceOfName(name)) names.push_back(std::move(name));
  std::sort(names.begin(), names.end());  // fixed-width hexadecimal numbers first: creation order
  std::string lines;
  {
    std::lock_guard lock(indexMutex_);
    const auto live = liveFiles();
    for (const auto& name : names) {
      if (live.contains(name)) continue;
      if (auto record = readIndexed(folder, name); record && *record) lines += indexLines(**record);
    }
    for (const auto& [name, items] : live)
      if (!std::binary_search(names.begin(), names.end(), name)) lines += "-\t" + name + "\n";
  }
  if (!lines.empty()) (void)appendIndex(folder, lines);
}

void FileStore::recordFolderTime(int folder) {
  struct stat info {};
  if (::fstat(folder, &info) != 0) return;
  {
    std::lock_guard lock(indexMutex_);
    if (!index_.loaded || index_.folderTime == modificationTime(info)) return;
  }
  // The folder's time is set to just before the clock's current tick: no later change, which is
  // stamped with that tick or a later time, can carry it. Where the file system does not keep
  // it to the nanosecond, the time it has is recorded once the tick is past.
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0) {
    const std::int64_t before = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec - 1;
    const timespec times[2] = {{0, UTIME_OMIT}, {before / 1'000'000'000, before % 1'000'000'000}};
    (void)::futimens(folder, times);
  }
  if (::fstat(folder, &info) != 0) return;
  waitPastTick(modificationTime(info));
  (void)appendIndex(folder, fmt::format("=\t{}\n", modificationTime(info)));
}

std::vector<std::string> FileStore::selectFiles(const Selector& selector) const {
  std::vector<std::string> names;
  for (const auto& [name, items] : selectLines(selector)) names.push_back(name);  // creation order
  return names;
}

std::expected<bool, std::string> FileStore::statIndexed(int folder, const std::string& name, struct stat& info,
                                                        uid_t owner) const {
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;  // removed since the index was read
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (auto reason = untrustedReason(info, owner)) return std::unexpected(*reason);
  if (info.st_size > kMaxRecordSize) return std::unexpected(std::string("is too large"));
  return true;
}

std::expected<RecordPtr, std::string> FileStore::readIndexed(int folder, const std::string& name) const {
  struct stat info {};
  auto there = statIndexed(folder, name, info);
  if (!there) return std::unexpected(there.error());
  if (!*there) return RecordPtr{};
  {
    std::lock_guard lock(cacheMutex_);
    if (auto it = cache_.find(name); it != cache_.end() && it->second.inode == info.st_ino &&
                                     it->second.size == info.st_size && it->second.changed == changeTime(info)) {
      if (!it->second.record) return std::unexpected(std::string("is damaged"));
      return it->second.record;
    }
  }
  ++fileReads_;
  auto text = readRecordFile(folder, name, info);
  if (!text) return std::unexpected(std::string("cannot be read"));
  Cached identity{info.st_ino, info.st_size, changeTime(info), nullptr};
  if (auto record = decodeRecord(*text, name)) identity.record = std::make_shared<const Record>(std::move(*record));
  RecordPtr record = identity.record;
  {
    std::lock_guard lock(cacheMutex_);
    cache_.insert_or_assign(name, std::move(identity));
  }
  if (!record) return std::unexpected(std::string("is damaged"));
  return record;
}

std::expected<std::unique_lock<std::mutex>, StoreFailure> FileStore::loadIndex(int folder, std::int64_t folderTime) {
  std::unique_lock lock(indexMutex_);
  StoreFailure why;
  IndexState state = refreshIndex(folder, &why);
  if (state == IndexState::ready && index_.folderTime != folderTime) {
    // Changed by a writer that does not keep the index: brought in once, under the folder's lock.
    // When that fails (a folder this process may not write) the index is used as it stands.
    lock.unlock();
    (void)update([](Transaction&) { return errSecSuccess; }, Missing::notFound);
    lock.lock();
    state = refreshIndex(folder, &why);
  }
  if (state == IndexState::missing || state == IndexState::untrusted) {
    // Indexed once, under the folder's lock (an untrusted index set aside first).
    lock.unlock();
    if (update([](Transaction&) { return errSecSuccess; }, Missing::notFound, &why) != errSecSuccess) {
      if (why.description.empty()) why = failure("cannot be indexed");
      return std::unexpected(why);
    }
    lock.lock();
    state = refreshIndex(folder, &why);
  }
  if (state != IndexState::ready) {
    if (why.description.empty()) why = failure("cannot be indexed");
    return std::unexpected(why);
  }
  return lock;
}

std::expected<Candidates, StoreFailure> FileStore::readMatching(const Selector& selector) {
  struct stat status {};
  auto folder = openFolder(false, &status);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return Candidates{};  // nothing stored yet
  const int dir = (*folder)->get();
  std::vector<std::string> names;
  {
    auto lock = loadIndex(dir, modificationTime(status));
    if (!lock) return std::unexpected(lock.error());
    names = selectFiles(selector);
  }
  Candidates out;
  for (const auto& name : names) {
    auto record = readIndexed(dir, name);
    if (!record) {
      out.rejected.push_back(failure(record.error(), name).description);
    } else if (*record) {
      out.records.push_back(std::move(*record));
    }
  }
  return out;
}

std::expected<FileStore::Located, StoreFailure> FileStore::locateMatching(const Selector& selector) {
  struct stat status {};
  auto folder = openFolder(false, &status);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return Located{};
  const int dir = (*folder)->get();
  std::vector<std::string> names;
  {
    auto lock = loadIndex(dir, modificationTime(status));
    if (!lock) return std::unexpected(lock.error());
    names = selectFiles(selector);
  }
  Located out;
  for (const auto& name : names) {
    struct stat info {};
    auto there = statIndexed(dir, name, info);
    if (!there) {
      out.rejected.push_back(failure(there.error(), name).description);
    } else if (*there) {
      ++out.present;
    }
  }
  return out;
}

std::expected<std::vector<std::string>, StoreFailure> FileStore::indexedLabels(const Selector& selector) {
  struct stat status {};
  auto folder = openFolder(false, &status);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::vector<std::string>{};
  auto lock = loadIndex((*folder)->get(), modificationTime(status));
  if (!lock) return std::unexpected(lock.error());
  std::vector<std::string> labels;
  std::set<std::string, std::less<>> seen;
  if (!selector.label && !selector.tag) {
    // Every key of a store, say: a search per file would go over the index once per file.
    for (const auto& line : scanIndex({selector})) {
      if (line.label == "-") continue;
      if (auto bytes = bytesOfHex(line.label); bytes && seen.emplace(bytes->begin(), bytes->end()).second)
        labels.emplace_back(bytes->begin(), bytes->end());
    }
    return labels;
  }
  for (const auto& [name, items] : selectLines(selector))
    for (const auto& item : items)
      if (item.label && wants(selector, item) && seen.insert(*item.label).second) labels.push_back(*item.label);
  return labels;
}

namespace {

// Hex as the index writes it (lowercase digits) decoded into `out`; false for anything else.
bool decodeHex(std::string_view hex, std::string& out) {
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  out.clear();
  if (hex.size() % 2 != 0) return false;
  for (std::size_t k = 0; k < hex.size(); k += 2) {
    const int hi = nibble(hex[k]), lo = nibble(hex[k + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

std::vector<FileStore::ScannedLine> FileStore::scanIndex(const std::vector<Selector>& selectors) const {
  // The selectors that name a label, by label (sorted: a line's label is found by a binary search),
  // and the others.
  std::vector<std::pair<std::string_view, std::size_t>> byLabel;
  std::vector<std::size_t> unlabelled;
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    if (selectors[i].label) {
      byLabel.emplace_back(*selectors[i].label, i);
    } else {
      unlabelled.push_back(i);
    }
  }
  std::sort(byLabel.begin(), byLabel.end());
  std::vector<ScannedLine> found;
  std::unordered_map<std::string_view, std::size_t> removed;  // a file's last "-" line
  std::string label, scratch;                                 // decoded fields of a line
  const std::string_view text(index_.text);
  for (std::size_t at = 1; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    const std::size_t start = at;
    at = end + 1;
    if (line.starts_with("-\t")) {
      removed[line.substr(2)] = start;
      continue;
    }
    if (!line.starts_with("+\t")) continue;
    std::array<std::string_view, 6> fields;
    std::size_t count = 0;
    bool more = true;
    for (std::string_view rest = line; more && count < fields.size(); ++count) {
      const auto tab = rest.find('\t');
      fields[count] = rest.substr(0, tab);
      more = tab != std::string_view::npos;
      if (more) rest.remove_prefix(tab + 1);
    }
    // Only lines parseLine reads: six fields, a record file's name.
    if (count != fields.size() || more || !isRecordName(fields[1]) || !sequenceOfName(fields[1])) continue;
    const bool labelled = fields[3] != "-" && decodeHex(fields[3], label);
    std::optional<bool> knownClass;
    // What wants() would say of the item parseLine would make of the line, from its fields.
    auto wanted = [&](const Selector& selector) {
      if (selector.itemClass.empty()) {
        if (!knownClass) knownClass = classOfCode(fields[2]).has_value();
        if (!*knownClass) return false;
      } else if (fields[2] != classCode(selector.itemClass)) {
        return false;
      }
      if (selector.label && !(labelled && label == *selector.label)) return false;
      if (selector.tag && !(fields[4] != "-" && decodeHex(fields[4], scratch) && scratch.size() == selector.tag->size() &&
                            std::equal(scratch.begin(), scratch.end(), selector.tag->begin(),
                                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })))
        return false;
      if (selector.store && !(fields[5] != "-" && decodeHex(fields[5], scratch) && scratch == *selector.store)) return false;
      return true;
    };
    auto take = [&](std::size_t i) {
      if (!wanted(selectors[i])) return;
      // A file's items come together: its second item wanted by the same selector adds nothing.
      if (!found.empty() && found.back().file == fields[1] && found.back().selector == i && found.back().label == fields[3])
        return;
      found.push_back({fields[1], fields[3], i, start});
    };
    if (labelled && !byLabel.empty()) {
      auto first = std::lower_bound(byLabel.begin(), byLabel.end(), std::string_view(label),
                                    [](const auto& entry, std::string_view value) { return entry.first < value; });
      for (; first != byLabel.end() && first->first == label; ++first) take(first->second);
    }
    for (const std::size_t i : unlabelled) take(i);
  }
  // A file counts as it stands after its last "-" line.
  std::erase_if(found, [&](const ScannedLine& line) {
    const auto gone = removed.find(line.file);
    return gone != removed.end() && gone->second > line.at;
  });
  // Files come in creation order, but for those an older writer added later.
  auto byFile = [](const ScannedLine& a, const ScannedLine& b) { return a.file != b.file ? a.file < b.file : a.at < b.at; };
  if (!std::is_sorted(found.begin(), found.end(), byFile)) std::sort(found.begin(), found.end(), byFile);
  return found;
}

std::expected<FileStore::LocatedEach, StoreFailure> FileStore::locateEach(const std::vector<Selector>& selectors) {
  struct stat status {};
  auto folder = openFolder(false, &status);
  if (!folder) return std::unexpected(folder.error());
  LocatedEach out;
  out.present.assign(selectors.size(), false);
  if (!*folder) return out;
  const int dir = (*folder)->get();
  std::vector<ScannedLine> lines;
  std::shared_ptr<const Mapping> mapping;  // keeps the lines' views valid once the lock is gone
  {
    auto lock = loadIndex(dir, modificationTime(status));
    if (!lock) return std::unexpected(lock.error());
    lines = scanIndex(selectors);
    mapping = index_.mapping;
  }
  // Each file's status once: a system call each, so many files are looked at by a few threads.
  std::vector<std::size_t> firsts;  // where each file's lines start
  for (std::size_t k = 0; k < lines.size(); ++k)
    if (k == 0 || lines[k].file != lines[k - 1].file) firsts.push_back(k);
  std::vector<std::expected<bool, std::string>> states(firsts.size(), false);
  const uid_t owner = ::geteuid();
  auto look = [&](std::size_t from, std::size_t to) {
    std::string name;
    for (std::size_t f = from; f < to; ++f) {
      name.assign(lines[firsts[f]].file);
      struct stat info {};
      states[f] = statIndexed(dir, name, info, owner);
    }
  };
  constexpr std::size_t kFilesPerThread = 1024;
  const std::size_t threads = std::min<std::size_t>(
      {4, std::max(1u, std::thread::hardware_concurrency()), (firsts.size() + kFilesPerThread - 1) / kFilesPerThread});
  if (threads <= 1) {
    look(0, firsts.size());
  } else {
    std::vector<std::jthread> pool;
    const std::size_t share = (firsts.size() + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t) {
      const std::size_t from = t * share, to = std::min(firsts.size(), (t + 1) * share);
      try {
        pool.emplace_back(look, from, to);
      } catch (const std::system_error&) {
        look(from, to);  // no thread to be had: this one looks
      }
    }
    look(0, share);
  }
  for (std::size_t f = 0; f < firsts.size(); ++f) {
    const std::size_t last = f + 1 < firsts.size() ? firsts[f + 1] : lines.size();
    for (std::size_t k = firsts[f]; k < last; ++k) {
      const std::size_t i = lines[k].selector;
      if (!states[f]) {
        auto& reasons = out.rejected[i];
        std::string reason = failure(states[f].error(), lines[k].file).description;
        if (reasons.empty() || reasons.back() != reason) reasons.push_back(std::move(reason));
      } else if (*states[f]) {
        out.present[i] = true;
      }
    }
  }
  return out;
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
  // that died before its rename. Only another process can have been that writer (this one
  // removes its own on failure), so each process looks once, on its first write.
  if (!tempsSwept_.exchange(true)) removeTemporaryFiles(dir);
  bool built = false;
  if (const OSStatus indexed = ensureIndex(dir, failed, &built); indexed != errSecSuccess) return indexed;
  if (!built) {
    struct stat status {};
    std::int64_t recorded = 0;
    {
      std::lock_guard indexLock(indexMutex_);
      recorded = index_.folderTime;
    }
    if (::fstat(dir, &status) == 0 && modificationTime(status) != recorded) reconcileIndex(dir);
  }
  Transaction transaction(*this, dir);
  const OSStatus status = change(transaction);
  {
    // An index mostly made of stale lines is written afresh from what it lists.
    std::lock_guard indexLock(indexMutex_);
    countIndexLines();
    // A removal and the lines it cancels: about three lines per removed pair; and the folder
    // times recorded before the last.
    const std::size_t stale = 3 * index_.removals + index_.states;
    if (index_.loaded && stale > kStaleSlack && stale > index_.lines - std::min(stale, index_.lines)) {
      const auto files = liveFiles();
      (void)writeIndex(dir, files);
    }
  }
  recordFolderTime(dir);
  return status;
}

}  // namespace platform::security
