/*
 * Replaces remembered profile handles and names in text before it is passed on. A handle becomes a
 * short keyed tag, so the same handle stays recognisable across texts while the key is unchanged;
 * a name becomes a fixed placeholder. The remembered words and the key sit in one process-wide
 * state, and each public function locks its mutex before touching it. The key is obtained on first
 * need, from the configured file if that is usable, otherwise at random for this process.
 */
#include "platform/crashreport/Redaction.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace platform::crashreport {

namespace {

using TagKey = std::array<unsigned char, 32>;

// The helpers that take this state by reference don't lock; their callers must already hold the
// mutex, which is not recursive.
struct RedactionState {
  std::mutex mutex;
  std::filesystem::path keyFile;
  std::optional<TagKey> key;
  // Longest first, so a handle that contains another is replaced whole.
  std::set<std::string, bool (*)(const std::string&, const std::string&)> handles{
      [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; }};
  std::set<std::string, bool (*)(const std::string&, const std::string&)> names{
      [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; }};
};

RedactionState& redactionState() {
  // Never deleted, so redaction still works while other static objects are being destroyed at
  // exit.
  static auto* s = new RedactionState();
  return *s;
}

TagKey randomTagKey() {
  TagKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();  // nothing is safe without it
  return key;
}

// Reads the key from the file, or makes the file; nothing when the file cannot be trusted.
std::optional<TagKey> tagKeyFromFile(const std::filesystem::path& file) {
  // A symbolic link fails here with an error other than ENOENT, so it ends in nullopt and no new
  // key is created.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const TagKey key = randomTagKey();
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    ::close(fd);
    // A partly written key would fail the size check on later reads, so the file is removed.
    if (!written) {
      ::unlink(file.c_str());
      return std::nullopt;
    }
    return key;
  }
  if (fd < 0) return std::nullopt;
  struct stat info {};
  TagKey key{};
  // The file must be regular, owned by the effective user, closed to group and others, and exactly
  // 32 bytes: mode 0600 passes, 0640 does not.
  const bool trusted = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                       (info.st_mode & 077) == 0 && info.st_size == static_cast<off_t>(key.size()) &&
                       ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  if (!trusted) return std::nullopt;
  return key;
}

const TagKey& currentTagKey(RedactionState& s) {
  if (!s.key) {
    std::optional<TagKey> fromFile = s.keyFile.empty() ? std::nullopt : tagKeyFromFile(s.keyFile);
    // The chosen key is kept, so tags stay the same until setTagKeyFile or resetRedaction drops
    // it.
    s.key = fromFile ? *fromFile : randomTagKey();
  }
  return *s.key;
}

std::string tagWith(const TagKey& key, std::string_view handle) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(handle.data()),
       handle.size(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "profile-";
  // Eight digest bytes give 16 hex digits, so a tag is 24 characters long with its prefix.
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 0x0f]);
  }
  return tag;
}

// The cast matters because isalnum is undefined for negative char values.
bool isTagWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Replaces `word` where it stands whole: not preceded or followed by a letter, digit or '_'.
void replaceWholeWord(std::string& text, const std::string& word, const std::string& replacement) {
  std::size_t at = 0;
  while ((at = text.find(word, at)) != std::string::npos) {
    // A side of the word that is itself punctuation needs no boundary. "ann" is left alone in
    // "joann" but replaced in "ann@host", as '@' ends the word.
    const bool startsWord = at == 0 || !isTagWordCharacter(text[at - 1]) || !isTagWordCharacter(word.front());
    const std::size_t end = at + word.size();
    const bool endsWord = end == text.size() || !isTagWordCharacter(text[end]) || !isTagWordCharacter(word.back());
    if (startsWord && endsWord) {
      text.replace(at, word.size(), replacement);
      // Continues after the inserted text, so a replacement that contains the word isn't matched
      // again.
      at += replacement.size();
    } else {
      ++at;
    }
  }
}

}  // namespace

void rememberProfile(std::string_view handle, std::string_view name) {
  auto& s = redactionState();
  std::lock_guard lock(s.mutex);
  if (!handle.empty()) s.handles.emplace(handle);
  if (!name.empty()) s.names.emplace(name);
}

void setTagKeyFile(std::filesystem::path file) {
  auto& s = redactionState();
  std::lock_guard lock(s.mutex);
  s.keyFile = std::move(file);
  // Dropping the key makes the next tag load it from the new file.
  s.key.reset();
}

std::string profileTag(std::string_view handle) {
  auto& s = redactionState();
  std::lock_guard lock(s.mutex);
  return tagWith(currentTagKey(s), handle);
}

std::string redacted(std::string_view text) {
  auto& s = redactionState();
  std::lock_guard lock(s.mutex);
  std::string out(text);
  // Returning here, and searching before tagging below, means no key is loaded or created until a
  // handle really occurs.
  if (s.handles.empty() && s.names.empty()) return out;
  for (const auto& handle : s.handles) {
    if (out.find(handle) != std::string::npos) replaceWholeWord(out, handle, tagWith(currentTagKey(s), handle));
  }
  for (const auto& name : s.names) {
    if (out.find(name) != std::string::npos) replaceWholeWord(out, name, "<profile>");
  }
  return out;
}

void resetRedaction() {
  auto& s = redactionState();
  std::lock_guard lock(s.mutex);
  s.handles.clear();
  s.names.clear();
  s.key.reset();
  s.keyFile.clear();
}

}  // namespace platform::crashreport
