/*
 * Passes JSON messages between processes of one user through sealed files in a private folder. The
 * code and the role alone decide a file's name and its key, so two sides that share the code need
 * to agree on nothing else. Spool::open checks the folder and is the way to get a Spool; after
 * that, writing runs seal and then place, while reading checks the file, loads it and unseals it.
 * The encoders and decoders at the end turn the payload types into the text that is sealed. File
 * system trouble and bad content come back as errors, but a failing crypto library while sealing
 * or deriving a key aborts the process.
 */
#include "Rendezvous.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "RequestUrl.h"
#include "enclave/EncodingExtensions.h"

namespace platform::nexal::detail {

namespace {

// 36 characters; the bound in newCode is a multiple of this length and has to change with it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kMagic = "CVRZ";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 17 bytes: magic at 0 to 3, version at 4, nonce from 5. With the tag, the shortest valid file is
// 33 bytes, which is an empty plaintext.
constexpr std::size_t kHeaderSize = 4 + 1 + kNonceSize;

// These words go into the file name, the key derivation and the associated data, so changing one
// makes files already written under that role impossible to find or open.
std::string_view roleName(SpoolFile role) {
  switch (role) {
    case SpoolFile::offer: return "offer";
    case SpoolFile::request: return "request";
    case SpoolFile::endorsement: return "endorsement";
    case SpoolFile::ack: return "ack";
  }
  return "unknown";
}

void randomBytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) std::abort();  // no randomness: nothing is safe
}

// HKDF over the code with a fixed salt. The role is part of the info string, so one code yields a
// different key for each role, and both sides arrive at the same key without exchanging it.
std::array<unsigned char, 32> deriveKey(std::string_view code, SpoolFile role) {
  std::array<unsigned char, 32> key{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the algorithm, so this one can be dropped at once;
  // freeing null does nothing.
  EVP_KDF_free(kdf);
  static constexpr std::string_view kSalt = "corvane-rendezvous-v1";
  const std::string info = "corvane rendezvous " + std::string(roleName(role));
  // A mutable array because the parameter constructor takes a non-const pointer; the length 0
  // passed below makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so code, info and digest must stay alive until the
  // derivation is done. The casts only satisfy the signature; the inputs are read, not written.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(code.data()), code.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt.data()), kSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, key.data(), key.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) std::abort();  // the default provider is part of the library: this cannot fail
  return key;
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

SpoolError damaged(std::string text) { return {SpoolError::Case::damaged, std::move(text)}; }
SpoolError unsafe(std::string text) { return {SpoolError::Case::unsafe, std::move(text)}; }
SpoolError failure(std::string text) { return {SpoolError::Case::failure, std::move(text)}; }

// Hashes a fixed prefix, the code and the role, separated by newlines. Writer and reader compute
// the same name independently, and hex cannot contain a path separator.
std::string hexName(std::string_view code, SpoolFile role) {
  const std::string input = "corvane-rendezvous-name\n" + std::string(code) + "\n" + std::string(roleName(role));
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return enclave::toHex(digest);
}

// Shared frame of the three decoders: checks the outer object, its version and the list under
// listKey, then lets item convert each entry. The first bad entry fails the whole message, so a
// caller never gets a partial list.
template <class T>
std::expected<T, std::string> readJson(std::string_view text, const char* listKey,
                                       const std::function<std::expected<typename T::value_type, std::string>(
                                           const nlohmann::json&)>& item) {
  // With exceptions switched off, a syntax error gives a discarded value instead of a throw.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
  auto version = json.find("version");
  // The type test has to come before get, which throws on a value of the wrong type. A version
  // written as 1.0 or as a string is refused too.
  if (version == json.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return std::unexpected("unknown version");
  auto list = json.find(listKey);
  if (list == json.end() || !list->is_array()) return std::unexpected(std::string("no ") + listKey);
  T out;
  for (const auto& entry : *list) {
    // The item callbacks look up keys without checking the type themselves, so they rely on this
    // test.
    if (!entry.is_object()) return std::unexpected("an entry is not an object");
    auto value = item(entry);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

// An absent key and a value that is not a string give the same empty result, so the decoders can
// treat both as malformed.
std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string newCode() {
  // Rejection sampling keeps every character equally likely.
  std::string code;
  while (code.size() < kCodeLength) {
    unsigned char byte = 0;
    randomBytes(&byte, 1);
    // The bytes 252 to 255 would map to A, B, C and D and give those four an eighth chance against
    // seven for the others. The highest accepted byte, 251, gives 251 % 36 = 35, the last
    // character.
    if (byte >= 252) continue;  // 252 = 7 * 36
    code.push_back(kAlphabet[byte % kAlphabet.size()]);
  }
  return code;
}

// For example "abc-123 xyz" becomes "ABC123XYZ". Any other character, or a count other than nine,
// gives nothing.
std::optional<std::string> normalizeCode(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    code.push_back(c);
    // Stops at the tenth character, so a long input is not collected first.
    if (code.size() > kCodeLength) return std::nullopt;
  }
  if (code.size() != kCodeLength) return std::nullopt;
  return code;
}

// The output is 33 bytes longer than the plaintext: 100 bytes in give 133 out. The nonce is drawn
// anew on each call, so sealing the same text twice gives different bytes.
std::string sealWith(std::span<const unsigned char, 32> key, std::string_view aad, std::string_view plain) {
  std::string out(kMagic);
  out.push_back(static_cast<char>(kVersion));
  std::array<unsigned char, kNonceSize> nonce{};
  // GCM loses its protection when a nonce repeats under one key, so this must stay random per call
  // and never become a constant.
  randomBytes(nonce.data(), nonce.size());
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  std::string body(plain.size(), '\0');
  int written = 0;
  int finalWritten = 0;
  std::array<unsigned char, kTagSize> tag{};
  // The order is fixed by GCM: key and nonce, associated data (an update without an output
  // buffer), plaintext, final, and only then the tag. The second update overwrites written, so the
  // final call gets the position after the ciphertext.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &written, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(body.data()), &written,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(body.data()) + written, &finalWritten) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) == 1;
  if (!ok) std::abort();  // AES-GCM in memory does not fail
  out += body;
  out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return out;
}

// Reverses sealWith; key and aad must be the ones used for sealing. Each failure is reported as
// damaged.
std::expected<std::string, SpoolError> unsealWith(std::span<const unsigned char, 32> key, std::string_view aad,
                                                  std::string_view sealed) {
  // The length test must come first: it keeps the access to byte 4 in range and the subtraction
  // for the body length below from wrapping around.
  if (sealed.size() < kHeaderSize + kTagSize || !sealed.starts_with(kMagic) ||
      static_cast<unsigned char>(sealed[4]) != kVersion)
    return std::unexpected(damaged("the transfer file is truncated or not one"));
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + 5);
  const std::string_view body = sealed.substr(kHeaderSize, sealed.size() - kHeaderSize - kTagSize);
  std::array<unsigned char, kTagSize> tag{};
  // Copied because OpenSSL takes the tag through a non-const pointer, while sealed is a read-only
  // view.
  std::memcpy(tag.data(), sealed.data() + sealed.size() - kTagSize, kTagSize);
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  std::string plain(body.size(), '\0');
  int written = 0;
  int finalWritten = 0;
  // The tag must be set before the final call, which is where it is compared. Until that call
  // succeeds the decrypted bytes are unverified, so plain is returned only after the whole chain
  // has passed.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &written, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &finalWritten) == 1;
  // A wrong code, another role and altered bytes all end here and cannot be told apart.
  if (!ok) return std::unexpected(damaged("the transfer file does not open with this code"));
  return plain;
}

// The role enters twice, through the key and as associated data, so a file moved to another role's
// name does not open there.
std::string seal(std::string_view code, SpoolFile role, std::string_view plain) {
  return sealWith(deriveKey(code, role), roleName(role), plain);
}

std::expected<std::string, SpoolError> unseal(std::string_view code, SpoolFile role, std::string_view sealed) {
  return unsealWith(deriveKey(code, role), roleName(role), sealed);
}

// A given runtimeDir wins over the environment, even when it is an empty path; that then ends as
// unavailable instead of falling back to the variable.
std::expected<Spool, SpoolError> Spool::open(const std::optional<std::filesystem::path>& runtimeDir) {
  std::filesystem::path base;
  if (runtimeDir) {
    base = *runtimeDir;
  } else if (const char* env = std::getenv("XDG_RUNTIME_DIR")) {
    base = env;
  }
  // Also catches a variable that is unset, empty or relative. A relative base would make the spool
  // depend on the current directory, and the two sides could miss each other.
  if (base.empty() || !base.is_absolute())
    return std::unexpected(SpoolError{SpoolError::Case::unavailable, "there is no runtime folder"});
  const std::filesystem::path folder = base / kSpoolFolder;
  // Creates one level only, so the base must exist already. An existing entry is accepted at this
  // point because the checks below apply to it just as to a new folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(SpoolError{SpoolError::Case::unavailable, "cannot create the rendezvous folder"});
  struct stat info {};
  // lstat looks at the entry itself; stat would follow a link and hide it from the next test.
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(failure("cannot inspect the rendezvous folder"));
  if (S_ISLNK(info.st_mode)) return std::unexpected(unsafe("the rendezvous folder is a symbolic link"));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(unsafe("the rendezvous folder is not a folder"));
  if (info.st_uid != ::getuid()) return std::unexpected(unsafe("the rendezvous folder belongs to someone else"));
  // The mask covers the group and other bits: 0700 passes, while 0750 leaves 050 and is refused.
  if ((info.st_mode & 077) != 0) return std::unexpected(unsafe("the rendezvous folder is open to others"));
  return Spool(folder);
}

std::filesystem::path Spool::pathOf(std::string_view code, SpoolFile role) const { return folder_ / hexName(code, role); }

// Closing also gives up the flock taken through this descriptor, so the life of a HeldFile is the
// life of its lock.
HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<void, SpoolError> Spool::write(std::string_view code, SpoolFile role, std::string_view plain,
                                             bool replace) const {
  return place(code, role, plain, replace, nullptr);
}

// Asks place not to replace, so a second call for the same code and role fails with exists while
// the first file is still there.
std::expected<HeldFile, SpoolError> Spool::writeHeld(std::string_view code, SpoolFile role, std::string_view plain) const {
  HeldFile held;
  if (auto placed = place(code, role, plain, false, &held); !placed) return std::unexpected(placed.error());
  return held;
}

// Writes under a temporary name and gives the file its real name only once all bytes are written,
// so a reader never finds a half-written file. Each failure after the file is created removes the
// temporary name again.
std::expected<void, SpoolError> Spool::place(std::string_view code, SpoolFile role, std::string_view plain,
                                             bool replace, HeldFile* held) const {
  const std::string sealed = seal(code, role, plain);
  const std::filesystem::path target = pathOf(code, role);
  std::array<unsigned char, 8> suffix{};
  randomBytes(suffix.data(), suffix.size());
  const std::filesystem::path temporary = folder_ / (".tmp-" + enclave::toHex(suffix));
  // O_EXCL turns a clash of random names into an error instead of overwriting. Mode 0600 is what
  // read later insists on, and O_CLOEXEC keeps a program started by this process from inheriting
  // the descriptor and with it the lock.
  HeldFile fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(failure("cannot create a transfer file"));
  // Locked before it has its name, so nobody ever sees a held file unheld.
  if (held && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(failure("cannot lock a transfer file"));
  }
  std::size_t done = 0;
  while (done < sealed.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from done; an interrupted call
    // is simply repeated. Any other stop leaves done short and is caught after the loop.
    const ssize_t n = ::write(fd.get(), sealed.data() + done, sealed.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != sealed.size()) {
    ::unlink(temporary.c_str());
    return std::unexpected(failure("cannot write a transfer file"));
  }
  // The temporary file lies in the same folder as the target, since neither rename nor link works
  // across file systems. rename swaps an existing file in one step.
  if (replace) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return std::unexpected(failure("cannot place a transfer file"));
    }
  } else {
    // link() never replaces: the first writer of a file wins.
    const int linked = ::link(temporary.c_str(), target.c_str());
    // Saved before the unlink, which may change errno. The unlink drops only the temporary name;
    // after a successful link the file lives on under its real one.
    const int error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0)
      return std::unexpected(error == EEXIST ? SpoolError{SpoolError::Case::exists, "the transfer file exists"}
                                             : failure("cannot place a transfer file"));
  }
  // Handing over the descriptor keeps the lock. Without a holder fd closes on return, and the file
  // stays behind unlocked.
  if (held) *held = std::move(fd);
  return {};
}

namespace {
// Whether an open spool file is held by a running exporter: its lock cannot be had.
bool heldByAnother(int fd) {
  // A shared lock lets several checkers test at once and fails only against an exclusive one.
  // flock belongs to the open file, not the process, so a process testing its own held offer also
  // finds it held.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}
}  // namespace

// False has several meanings: the file is held, missing, cannot be opened, or is not a plain file
// of this user. Only true says something definite.
bool Spool::abandoned(std::string_view code, SpoolFile role) const {
  // O_NONBLOCK keeps the open from waiting for a writer should the name belong to a FIFO.
  HeldFile fd(::open(pathOf(code, role).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) return false;
  return !heldByAnother(fd.get());
}

// Goes by age and lock, not by name, so temporary files left by an interrupted write are swept up
// as well. A folder that cannot be opened counts as nothing removed.
std::size_t Spool::removeStale(std::chrono::milliseconds maxAge) const {
  DIR* dir = ::opendir(folder_.c_str());
  if (!dir) return 0;
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Copied because the next readdir may reuse the entry's memory.
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path path = folder_ / name;
    HeldFile fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) continue;
    struct stat info {};
    // Only this user's own plain files; anything else in the folder is not ours to judge.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A file is kept while it is younger than maxAge: with 600 seconds, one aged 599 stays and one
    // aged exactly 600 may go. The lock is tried only on files that are old enough.
    if (now - modified < maxAge || heldByAnother(fd.get())) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// The checks use the open descriptor rather than the path, so they describe the very file that is
// then read, even if the name is given to another file meanwhile.
std::expected<std::string, SpoolError> Spool::read(std::string_view code, SpoolFile role) const {
  const std::filesystem::path path = pathOf(code, role);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(SpoolError{SpoolError::Case::missing, "no transfer file"});
    // ELOOP is how O_NOFOLLOW reports that the last path component is a link.
    if (errno == ELOOP) return std::unexpected(unsafe("the transfer file is a symbolic link"));
    return std::unexpected(failure("cannot open a transfer file"));
  }
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(failure("cannot inspect a transfer file"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(unsafe("the transfer file is not a plain file"));
  if (info.st_uid != ::getuid()) return std::unexpected(unsafe("the transfer file belongs to someone else"));
  if ((info.st_mode & 077) != 0) return std::unexpected(unsafe("the transfer file is open to others"));
  if (static_cast<std::size_t>(info.st_size) > kMaxSpoolFile) return std::unexpected(damaged("the transfer file is too large"));
  std::string sealed;
  std::array<char, 16384> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure("cannot read a transfer file"));
    if (n == 0) break;
    sealed.append(buffer.data(), static_cast<std::size_t>(n));
    // Tested again because the file can grow after fstat. The limit counts sealed bytes, so
    // 4194304 passes and one more is refused.
    if (sealed.size() > kMaxSpoolFile) return std::unexpected(damaged("the transfer file is too large"));
  }
  return unseal(code, role, sealed);
}

// Looks only at the name: a link or someone else's file counts as well, so true does not promise
// that read will succeed.
bool Spool::exists(std::string_view code, SpoolFile role) const {
  struct stat info {};
  return ::lstat(pathOf(code, role).c_str(), &info) == 0;
}

// The result is ignored, so removing a missing file is not an error. A lock held on the file does
// not prevent the removal.
void Spool::remove(std::string_view code, SpoolFile role) const { ::unlink(pathOf(code, role).c_str()); }

std::string encodeOffer(const std::vector<Profile>& profiles) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& profile : profiles) list.push_back(profile.toJson());
  // The version must stay the integer 1 that readJson demands. dump throws on strings that are not
  // valid UTF-8, which applies to the other two encoders as well.
  return nlohmann::json{{"version", 1}, {"profiles", std::move(list)}}.dump();
}

std::expected<std::vector<Profile>, std::string> decodeOffer(std::string_view json) {
  auto profiles = readJson<std::vector<Profile>>(json, "profiles", [](const nlohmann::json& entry) -> std::expected<Profile, std::string> {
    auto profile = Profile::fromJson(entry);
    if (!profile) return std::unexpected("an offered profile is malformed");
    // The handle must pass the same rule as one arriving in a request URL.
    if (!isHandle(profile->handle) || profile->chain.empty() || profile->rootFingerprint.empty())
      return std::unexpected("an offered profile is incomplete");
    return std::move(*profile);
  });
  // Only an offer must have entries; the other two decoders accept an empty list.
  if (profiles && profiles->empty()) return std::unexpected("the offer is empty");
  return profiles;
}

std::string encodeRequest(const std::vector<KeyRequest>& requests) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& request : requests)
    list.push_back({{"handle", request.handle}, {"publicKey", enclave::toHex(request.publicKey)}});
  return nlohmann::json{{"version", 1}, {"requests", std::move(list)}}.dump();
}

std::expected<std::vector<KeyRequest>, std::string> decodeRequest(std::string_view json) {
  return readJson<std::vector<KeyRequest>>(json, "requests", [](const nlohmann::json& entry) -> std::expected<KeyRequest, std::string> {
    auto handle = stringAt(entry, "handle");
    auto hex = stringAt(entry, "publicKey");
    auto key = hex ? enclave::fromHex(*hex) : std::nullopt;
    // 65 bytes are the 0x04 mark and two coordinates of 32 bytes each. The size is tested before
    // front, which must not be called on an empty vector.
    if (!handle || !key || key->size() != 65 || key->front() != 0x04) return std::unexpected("a key request is malformed");
    return KeyRequest{std::move(*handle), std::move(*key)};
  });
}

std::string encodeEndorsements(const std::vector<Endorsement>& endorsements) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& endorsement : endorsements)
    list.push_back({{"handle", endorsement.handle}, {"certificate", endorsement.certificate}});
  return nlohmann::json{{"version", 1}, {"endorsements", std::move(list)}}.dump();
}

std::expected<std::vector<Endorsement>, std::string> decodeEndorsements(std::string_view json) {
  return readJson<std::vector<Endorsement>>(json, "endorsements", [](const nlohmann::json& entry) -> std::expected<Endorsement, std::string> {
    auto handle = stringAt(entry, "handle");
    auto certificate = stringAt(entry, "certificate");
    // Both strings are taken as they are; the certificate is not parsed here.
    if (!handle || !certificate) return std::unexpected("an endorsement is malformed");
    return Endorsement{std::move(*handle), std::move(*certificate)};
  });
}

}  // namespace platform::nexal::detail
