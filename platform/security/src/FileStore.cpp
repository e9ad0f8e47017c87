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
using foundation::writeAll;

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

bool isRecordName(std::string_view name) { return name.size() > kSuffix.size() && name.ends_with(kSuffix) && name[0] != '.'; }

// Names in an open folder.
std::expected<std::vector<std::string>, OSStatus> listNames(int folder) {
  const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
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
  const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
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
  auto mapping = std::make_shared<const Mapping>(data, size, std::move(fd));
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

std::expected<bool, std::string> FileStore::statIndexed(int folder, const char* name, struct stat& info,
                                                        uid_t owner) const {
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;  // removed since the index was read
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (auto reason = untrustedReason(info, owner)) return std::unexpected(*reason);
  if (info.st_size > kMaxRecordSize) return std::unexpected(std::string("is too large"));
  return true;
}

std::expected<RecordPtr, std::string> FileStore::readIndexed(int folder, const std::string& name) const {
  struct stat info {};
  auto there = statIndexed(folder, name.c_str(), info);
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
    auto there = statIndexed(dir, name.c_str(), info);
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
    const auto mapping = index_.mapping;
    const std::size_t size = index_.text.size();
    lock->unlock();
    if (!mapping) return labels;
    auto scan = scanIndex(*mapping, size, selector);
    if (!scan) return std::unexpected(scan.error());
    for (const auto& line : scan->lines) {
      const std::string_view label = scan->label(line);
      if (label == "-") continue;
      if (auto bytes = bytesOfHex(label); bytes && seen.emplace(bytes->begin(), bytes->end()).second)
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

// Each byte's two digits as the index writes them (lowercase hex).
constexpr auto kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t b = 0; b < pairs.size(); ++b) pairs[b] = {digits[b >> 4], digits[b & 15]};
  return pairs;
}();

// Writes the hex of bytes[from, from + count) to `out`.
template <class Sequence>
void putHex(const Sequence& bytes, std::size_t from, std::size_t count, char* out) {
  for (std::size_t k = 0; k < count; ++k) std::memcpy(out + 2 * k, kHexPairs[static_cast<std::uint8_t>(bytes[from + k])].data(), 2);
}

// Whether `hex` is the hex the index writes of `bytes`: compared as written, a block at a time,
// never decoded.
template <class Sequence>
bool hexEquals(std::string_view hex, const Sequence& bytes) {
  if (hex.size() != 2 * bytes.size()) return false;
  char block[64];
  for (std::size_t k = 0; k < bytes.size(); k += sizeof block / 2) {
    const std::size_t count = std::min(sizeof block / 2, bytes.size() - k);
    putHex(bytes, k, count, block);
    if (std::memcmp(block, hex.data() + 2 * k, 2 * count) != 0) return false;
  }
  return true;
}

// Each character's value as a hex digit the index writes (lowercase), -1 for any other.
constexpr auto kNibbles = [] {
  std::array<std::int8_t, 256> nibbles{};
  nibbles.fill(-1);
  for (int c = '0'; c <= '9'; ++c) nibbles[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) nibbles[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return nibbles;
}();

// Hex as the index writes it decoded into `out`; false for anything else.
bool decodeHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.resize(hex.size() / 2);
  int bad = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const int hi = kNibbles[static_cast<std::uint8_t>(hex[2 * k])], lo = kNibbles[static_cast<std::uint8_t>(hex[2 * k + 1])];
    bad |= hi | lo;
    out[k] = static_cast<char>(hi << 4 | lo);
  }
  return bad >= 0;
}

// Labels by their hash, in an open-addressed table of their places: many thousands of labels take
// a few pages.
class LabelTable {
 public:
  explicit LabelTable(std::span<const std::string_view> labels) : labels_(labels) {
    std::size_t capacity = 16;
    while (capacity < 2 * labels.size()) capacity *= 2;
    mask_ = capacity - 1;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::size_t at = hash(labels[i]);
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
  }
  // Calls `each` with the place of every label whose hex, as the index writes it, `hex` is;
  // `scratch` receives the label.
  template <class Each>
  void find(std::string_view hex, std::string& scratch, Each each) const {
    if (!decodeHex(hex, scratch)) return;
    for (std::size_t at = hash(scratch); slots_[at] != 0; at = (at + 1) & mask_)
      if (labels_[slots_[at] - 1] == scratch) each(std::size_t{slots_[at]} - 1);
  }

 private:
  std::size_t hash(std::string_view label) const { return std::hash<std::string_view>{}(label) & mask_; }
  std::span<const std::string_view> labels_;
  std::vector<std::uint32_t> slots_;  // a label's place + 1; 0: empty
  std::size_t mask_ = 0;
};

// Calls `visit(line, at)` with each line of the index's text (`size` bytes from `base` in the
// file) that starts at an `at` in [from, to) (from > 0: the text starts with the header's '\n'),
// reading a piece at a time into `buffer` (grown only for a line longer than it); the line lasts
// for the call. The errno when the file cannot be read, else 0.
template <class Visit>
int eachLine(int file, off_t base, std::size_t size, std::size_t from, std::size_t to, std::string& buffer, Visit visit) {
  std::size_t offset = from - 1;  // where buffer[0] is in the text: a line starts after a '\n'
  std::size_t held = 0;           // bytes in the buffer
  std::size_t read = offset;      // where the text is read up to
  bool started = false;           // whether buffer[0] starts a line
  while (read < size && offset < to) {
    if (held == buffer.size()) buffer.resize(2 * buffer.size());  // a line longer than the buffer
    const ssize_t n =
        ::pread(file, buffer.data() + held, std::min(buffer.size() - held, size - read), base + static_cast<off_t>(read));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // shorter than when it was looked at: never so for an index
    held += static_cast<std::size_t>(n);
    read += static_cast<std::size_t>(n);
    const std::string_view chunk(buffer.data(), held);
    std::size_t at = 0;
    for (std::size_t end; offset + at < to && (end = chunk.find('\n', at)) != std::string_view::npos; at = end + 1) {
      if (started) visit(chunk.substr(at, end - at), offset + at);
      started = true;
    }
    std::memmove(buffer.data(), buffer.data() + at, held - at);
    offset += at;
    held -= at;
  }
  return 0;
}

// An item line's six fields as written ("+", file, class, label, tag, store); nothing for a line
// with more or fewer.
std::optional<std::array<std::string_view, 6>> itemFields(std::string_view line) {
  if (!line.starts_with("+\t")) return std::nullopt;
  std::array<std::string_view, 6> fields;
  std::size_t count = 0;
  bool more = true;
  for (std::string_view rest = line; more && count < fields.size(); ++count) {
    const auto tab = rest.find('\t');
    fields[count] = rest.substr(0, tab);
    more = tab != std::string_view::npos;
    if (more) rest.remove_prefix(tab + 1);
  }
  if (count != fields.size() || more) return std::nullopt;
  return fields;
}

// What wants() would say of the item parseLine would make of an item line (a record file's name,
// a known class), from its fields as written, the label left aside.
class ItemFilter {
 public:
  explicit ItemFilter(const Selector& selector)
      : selector_(selector), code_(selector.itemClass.empty() ? std::string() : classCode(selector.itemClass)) {}
  // `named`: whether fields[1] names a record file, when the caller knows it already.
  bool operator()(const std::array<std::string_view, 6>& fields, std::optional<bool> named = std::nullopt) const {
    if (!named) named = isRecordName(fields[1]) && sequenceOfName(fields[1]);
    if (!*named) return false;
    if (code_.empty() ? !classOfCode(fields[2]) : fields[2] != code_) return false;
    if (selector_.tag && !hexEquals(fields[4], *selector_.tag)) return false;
    if (selector_.store && !hexEquals(fields[5], *selector_.store)) return false;
    return true;
  }

 private:
  const Selector& selector_;
  std::string code_;
};

// How much of the index is read at a time.
constexpr std::size_t kReadPiece = std::size_t{32} << 10;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using Removals = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;  // a file's last "-" line

}  // namespace

std::expected<FileStore::Scan, StoreFailure> FileStore::scanIndex(const Mapping& index, std::size_t size,
                                                                  const Selector& selector) const {
  const ItemFilter wanted(selector);
  Scan scan;
  Removals removed;
  std::string lastLabel;  // of the last line taken
  auto visit = [&](std::string_view line, std::size_t start) {
    if (line.starts_with("-\t")) {
      removed.insert_or_assign(std::string(line.substr(2)), start);
      return;
    }
    const auto fields = itemFields(line);
    if (!fields || (selector.label && !hexEquals((*fields)[3], *selector.label)) || !wanted(*fields)) return;
    const Scan::Line* last = scan.lines.empty() ? nullptr : &scan.lines.back();
    // A file's items come together: its second item wanted adds nothing.
    if (last && (*fields)[1] == scan.file(*last) && lastLabel == (*fields)[3]) return;
    Scan::Line taken{start, scan.names.size(), 0};
    scan.names.append((*fields)[1]).push_back('\0');
    taken.label = scan.names.size();
    scan.names.append((*fields)[3]).push_back('\0');
    lastLabel.assign((*fields)[3]);
    scan.lines.push_back(taken);
  };
  std::string buffer(kReadPiece, '\0');
  if (const int error = eachLine(index.file.get(), static_cast<off_t>(kIndexHeader.size() - 1), size, 1, size, buffer, visit))
    return std::unexpected(failure(std::strerror(error), kIndexName));
  // A file counts as it stands after its last "-" line.
  if (!removed.empty()) {
    std::erase_if(scan.lines, [&](const Scan::Line& line) {
      const auto gone = removed.find(std::string_view(scan.file(line)));
      return gone != removed.end() && gone->second > line.at;
    });
  }
  // Files come in creation order, but for those an older writer added later.
  auto byFile = [&](const Scan::Line& a, const Scan::Line& b) {
    const int order = std::strcmp(scan.file(a), scan.file(b));
    return order != 0 ? order < 0 : a.at < b.at;
  };
  if (!std::is_sorted(scan.lines.begin(), scan.lines.end(), byFile))
    std::sort(scan.lines.begin(), scan.lines.end(), byFile);
  return scan;
}

std::expected<FileStore::LocatedEach, StoreFailure> FileStore::locateEach(const Selector& common,
                                                                          std::span<const std::string_view> labels) {
  struct stat status {};
  auto folder = openFolder(false, &status);
  if (!folder) return std::unexpected(folder.error());
  LocatedEach out;
  out.present.assign(labels.size(), false);
  if (!*folder) return out;
  const int dir = (*folder)->get();
  std::shared_ptr<const Mapping> mapping;
  std::size_t size = 0;
  {
    auto lock = loadIndex(dir, modificationTime(status));
    if (!lock) return std::unexpected(lock.error());
    mapping = index_.mapping;
    size = index_.text.size();
  }
  if (!mapping || labels.empty()) return out;
  const LabelTable byLabel(labels);
  const ItemFilter wanted(common);
  const uid_t owner = ::geteuid();
  const off_t base = static_cast<off_t>(kIndexHeader.size() - 1);

  // The index is read in parts, each by a thread of its own where it is large (a part per
  // kBytesPerPart, four at most): each part's wanted lines are found and their files' status
  // read (a system call each) as they come, so no file's name is kept. A part keeps, per file it
  // looked at, where its lines start and the number its name starts with (to find, after all parts are read,
  // the files a later "-" line removed), and its status; per wanted line, the label's place and
  // the file. Consecutive wanted lines of one file share its status.
  struct File {
    std::uint64_t at : 56;  // where its first wanted line starts in the index's text
    std::uint64_t state : 8;
    std::uint64_t sequence;  // the number its name starts with
  };
  enum : std::uint8_t { gone, there, refused };
  // A part's memory is taken before its thread starts: the threads allocate nothing (but for a
  // file they refuse or a "-" line), so none of them gets an allocator arena of its own.
  struct Part {
    std::vector<File> files;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lines;  // the label's place, the file
    std::vector<std::pair<std::uint32_t, std::string>> reasons;   // of the refused files, in order
    std::vector<std::pair<std::string, std::size_t>> removals;    // "-" lines: the name, where
    std::string buffer, file, label, scratch;  // the piece read; the last wanted line's file and label
    int error = 0;
  };
  constexpr std::size_t kBytesPerPart = std::size_t{1} << 20;
  const std::size_t parts = std::min<std::size_t>(
      {4, std::max(1u, std::thread::hardware_concurrency()), (size + kBytesPerPart - 1) / kBytesPerPart});
  std::vector<Part> results(parts);
  for (Part& part : results) {
    part.files.reserve(labels.size() / parts + 16);
    part.lines.reserve(labels.size() / parts + 16);
    part.buffer.resize(kReadPiece);
    part.file.reserve(256);
    part.label.reserve(256);
    part.scratch.reserve(256);
  }
  auto scanPart = [&](std::size_t p) {
    Part& part = results[p];
    auto visit = [&](std::string_view line, std::size_t start) {
      if (line.starts_with("-\t")) {
        part.removals.emplace_back(line.substr(2), start);
        part.file.clear();  // lines after it are another file's, whatever its name
        return;
      }
      const auto fields = itemFields(line);
      if (!fields) return;
      // A file's items come together: the next item of the last file taken under the same label
      // is wanted by the labels that took that one, which have the file already.
      const bool sameFile = !part.file.empty() && (*fields)[1] == part.file;
      if (sameFile && (*fields)[3] == part.label) return;
      std::optional<bool> judged;
      std::optional<std::uint64_t> number;  // of the line's file
      byLabel.find((*fields)[3], part.scratch, [&](std::size_t i) {
        if (!judged) {
          number = sameFile ? std::optional(part.files.back().sequence)
                            : isRecordName((*fields)[1]) ? sequenceOfName((*fields)[1]) : std::nullopt;
          judged = wanted(*fields, number.has_value());
        }
        if (!*judged) return;
        if ((*fields)[1] != part.file) {  // a new file (once for a line several labels take)
          part.file.assign((*fields)[1]);
          struct stat info {};
          auto state = statIndexed(dir, part.file.c_str(), info, owner);
          const auto file = static_cast<std::uint32_t>(part.files.size());
          part.files.push_back({start, static_cast<std::uint64_t>(!state ? refused : *state ? there : gone), *number});
          if (!state) part.reasons.emplace_back(file, failure(state.error(), part.file).description);
        }
        part.label.assign((*fields)[3]);
        part.lines.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(part.files.size() - 1));
      });
    };
    const std::size_t from = std::max<std::size_t>(1, p * size / parts), to = (p + 1) * size / parts;
    part.error = eachLine(mapping->file.get(), base, size, from, to, part.buffer, visit);
  };
  if (parts <= 1) {
    scanPart(0);
  } else {
    std::vector<std::jthread> pool;
    for (std::size_t p = 1; p < parts; ++p) {
      try {
        pool.emplace_back(scanPart, p);
      } catch (const std::system_error&) {
        scanPart(p);  // no thread to be had: this one reads the part
      }
    }
    scanPart(0);
  }
  for (const Part& part : results)
    if (part.error) return std::unexpected(failure(std::strerror(part.error), kIndexName));

  // A file's lines before its last "-" line are gone: the files whose name a "-" line has (by the
  // number it starts with, then by the name as the index has it) are looked at again.
  Removals removed;
  for (Part& part : results)
    for (auto& [name, at] : part.removals) {
      auto [it, added] = removed.try_emplace(std::move(name), at);
      if (!added) it->second = std::max(it->second, at);
    }
  if (!removed.empty()) {
    std::set<std::uint64_t> numbers;
    for (const auto& [name, at] : removed)
      if (const auto number = sequenceOfName(name)) numbers.insert(*number);
    std::string line;
    for (Part& part : results)
      for (File& file : part.files) {
        if (!numbers.contains(file.sequence)) continue;
        // The name from the line itself: "+\t<name>\t...".
        line.resize(4096);
        const ssize_t n = ::pread(mapping->file.get(), line.data(), line.size(), base + static_cast<off_t>(file.at));
        const std::string_view text(line.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        const auto tab = text.find('\t', 2);
        if (tab == std::string_view::npos) continue;  // no longer than a record file's name can be
        const auto removal = removed.find(text.substr(2, tab - 2));
        if (removal != removed.end() && removal->second > file.at) file.state = gone;
      }
  }

  // What each label's lines say: there, or why its files cannot be used, in the files' order
  // (creation order, as a lookup of the label alone gives them).
  struct Refusal {
    std::uint32_t label;
    const std::string* reason;
    std::size_t at;
  };
  std::vector<Refusal> refusals;
  for (const Part& part : results) {
    for (const auto& [label, file] : part.lines) {
      const File& seen = part.files[file];
      if (seen.state == there) out.present[label] = true;
    }
    if (part.reasons.empty()) continue;
    for (const auto& [label, file] : part.lines) {
      if (part.files[file].state != refused) continue;
      const auto reason = std::lower_bound(part.reasons.begin(), part.reasons.end(), file,
                                           [](const auto& entry, std::uint32_t value) { return entry.first < value; });
      refusals.push_back({label, &reason->second, part.files[file].at});
    }
  }
  // The reason names the file's path: ordered by it, a file's files are in creation order.
  std::sort(refusals.begin(), refusals.end(), [](const Refusal& a, const Refusal& b) {
    if (a.label != b.label) return a.label < b.label;
    return *a.reason != *b.reason ? *a.reason < *b.reason : a.at < b.at;
  });
  for (const Refusal& refusal : refusals) {
    auto& said = out.rejected[refusal.label];
    if (said.empty() || said.back() != *refusal.reason) said.push_back(*refusal.reason);
  }
  results.clear();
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
