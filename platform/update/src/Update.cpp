#include "platform/update/Update.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <variant>

#include "Unpack.h"
#include "platform/codesign/BuildKey.h"
#include "platform/codesign/CodeSign.h"
#include "platform/foundation/InfoDictionary.h"
#include "platform/foundation/OwnFolder.h"
#include "platform/foundation/UniqueFd.h"

extern char** environ;

namespace platform::update {

namespace {

using foundation::UniqueFd;
using foundation::writeAll;

UpdateError failure(UpdateError::Kind kind, std::string detail) { return UpdateError{kind, std::move(detail)}; }

std::string infoText(const foundation::PlistDictionary& info, std::string_view key) {
  const auto found = info.find(key);
  if (found == info.end()) return {};
  const auto* text = std::get_if<std::string>(&found->second);
  return text != nullptr ? *text : std::string();
}

bool isHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An https address with a host. The scheme is taken in lower case only, as the feed's entries
// and the build's check write it.
bool isHttps(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.starts_with(scheme) && url.size() > scheme.size() && url[scheme.size()] != '/';
}

// The user's cache folder; empty when neither variable names one. The temporary folder is no
// stand-in: anyone can make folders there.
std::filesystem::path userCacheFolder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') return cache;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache";
  return {};
}

constexpr std::string_view kNoCacheFolder =
    "there is no folder to download updates into: neither XDG_CACHE_HOME nor HOME names one";

std::string systemError(int error) { return std::error_code(error, std::generic_category()).message(); }

std::expected<http::Response, UpdateError> get(const Settings& settings, http::Request request) {
  request.trustedCertificatesFile = settings.trustedCertificatesFile;
  request.lowSpeedBytesPerSecond = settings.lowSpeedBytesPerSecond;
  request.lowSpeedTime = settings.lowSpeedTime;
  auto response = settings.client->send(request);
  if (!response) {
    // A longer body than the feed announced is a wrong size, not a network failure.
    if (response.error().kind == http::Error::Kind::tooLarge) {
      return std::unexpected(failure(UpdateError::Kind::digest, "the download is larger than announced"));
    }
    return std::unexpected(failure(UpdateError::Kind::unreachable, response.error().message));
  }
  if (!response->isSuccess()) {
    return std::unexpected(failure(UpdateError::Kind::unreachable, "the server answered " + std::to_string(response->status)));
  }
  return std::move(*response);
}

std::expected<http::Response, UpdateError> getSmall(const Settings& settings, const std::string& url, std::size_t maxBytes) {
  http::Request request = http::Request::get(url);
  request.maxResponseBytes = maxBytes;
  request.timeout = settings.feedDeadline;
  return get(settings, std::move(request));
}

// The folders of a download, each checked once it is open and used only through its descriptor
// from then on. No other user can add, remove or swap anything from the cache folder down: each
// is this user's own, not a link, and writable by no one else.

UpdateError folderError(const std::filesystem::path& path, const std::string& why) {
  return failure(UpdateError::Kind::launch, "the folder " + path.string() + " " + why);
}

// Opens `name` in `at` (made when missing with `create`) and checks it: this user's own and
// writable by no one else; with `makePrivate`, also readable by no one else (0700), which it is
// made when it is not.
std::expected<UniqueFd, UpdateError> openChecked(int at, const std::filesystem::path& name, const std::filesystem::path& path,
                                                  bool create, bool makePrivate) {
  auto fd = foundation::openOwnFolder(at, name.c_str(), create, 0700,
                                      makePrivate ? foundation::FolderRule::ownerOnly : foundation::FolderRule::ownerWrites);
  if (!fd) return std::unexpected(folderError(path, fd.error()));
  return std::move(*fd);
}

// The downloads folder, opened from the cache folder down (the cache folder is made when
// missing, as its parent's child; its own parents are the user's home and the system's).
std::expected<UniqueFd, UpdateError> openDownloadsFolder(const std::filesystem::path& downloads, bool create) {
  if (downloads.empty()) return std::unexpected(failure(UpdateError::Kind::launch, std::string(kNoCacheFolder)));
  const std::filesystem::path cache = downloads.parent_path();
  auto cacheFd = openChecked(AT_FDCWD, cache, cache, create, false);
  if (!cacheFd) return std::unexpected(cacheFd.error());
  return openChecked(cacheFd->get(), downloads.filename(), downloads, create, true);
}

// A new folder of a random name in `parent`, 0700; its name and descriptor.
std::expected<std::pair<std::string, UniqueFd>, UpdateError> makeDownloadFolder(int parent, const std::filesystem::path& parentPath) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) continue;
    std::string name = "update-";
    for (unsigned char r : random) name.push_back(letters[r % (sizeof letters - 1)]);
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(folderError(parentPath, "has no room for a download: " + systemError(errno)));
    }
    auto fd = openChecked(parent, name, parentPath / name, false, true);
    if (!fd) return std::unexpected(fd.error());
    return std::pair{std::move(name), std::move(*fd)};
  }
  return std::unexpected(folderError(parentPath, "has no room for a download"));
}

// Removes `name` in `parent` and everything below it, never through a link.
void removeTree(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) {
    const int listFd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (list == nullptr && listFd >= 0) ::close(listFd);
    std::vector<std::string> names;
    while (list != nullptr) {
      const dirent* entry = ::readdir(list);
      if (entry == nullptr) break;
      const std::string child = entry->d_name;
      if (child != "." && child != "..") names.push_back(child);
    }
    if (list != nullptr) ::closedir(list);
    for (const auto& child : names) {
      struct stat st {};
      if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        removeTree(fd.get(), child);
      } else {
        ::unlinkat(fd.get(), child.c_str(), 0);
      }
    }
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// A file in `folder` with no name: it goes with its last descriptor, whatever ends the download.
UniqueFd anonymousFile(int folder) {
  UniqueFd fd(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  const char* name = ".download";
  fd.reset(::openat(folder, name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) ::unlinkat(folder, name, 0);
  return fd;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(digest, sizeof digest);
}

std::optional<FeedEntry> parseFeed(std::string_view bytes) {
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  auto text = [&document](const char* key) -> std::optional<std::string> {
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  FeedEntry entry;
  const auto version = text("version");
  const auto build = text("build");
  const auto url = text("url");
  const auto sha = text("sha256");
  const auto size = document.find("size");
  if (!version || !build || !url || !sha || size == document.end() || !size->is_number_unsigned()) return std::nullopt;
  entry.version = *version;
  entry.build = *build;
  entry.url = *url;
  entry.sha256 = *sha;
  entry.size = size->get<std::uint64_t>();
  entry.releaseNotesURL = text("releaseNotes").value_or("");
  if (entry.version.empty() || entry.build.empty() || entry.size == 0 || !isHexDigest(entry.sha256)) return std::nullopt;
  if (!isHttps(entry.url)) return std::nullopt;
  return entry;
}

Settings Settings::fromInfo(const foundation::PlistDictionary& info) {
  Settings settings;
  settings.feedURL = infoText(info, kFeedURLInfoKey);
  settings.trustedCertificatesFile = infoText(info, kTrustedCertificatesInfoKey);
  settings.publicKeyPem = std::string(codesign::buildPublicKeyPem());
  if (const auto cache = userCacheFolder(); !cache.empty()) settings.downloadsFolder = cache / "corvane-updates";
  settings.client = http::liveClient();
  return settings;
}

Settings Settings::live() { return fromInfo(foundation::InfoDictionary::main()); }

std::expected<std::optional<FeedEntry>, UpdateError> fetchFeed(const Settings& settings) {
  // Nothing is asked of the server when the update could not be downloaded anyway, nor over a
  // connection that anyone on the way may read and change.
  if (settings.downloadsFolder.empty()) return std::unexpected(failure(UpdateError::Kind::launch, std::string(kNoCacheFolder)));
  if (!isHttps(settings.feedURL)) {
    return std::unexpected(failure(UpdateError::Kind::unreachable, "the feed's address is not https: " + settings.feedURL));
  }
  constexpr std::size_t kMaxFeed = 64 * 1024;
  const auto feed = getSmall(settings, settings.feedURL, kMaxFeed);
  if (!feed) return std::unexpected(feed.error());
  const auto signature = getSmall(settings, settings.feedURL + ".sig", 1024);
  if (!signature) return std::unexpected(signature.error());

  const auto key = codesign::Key::fromPem(settings.publicKeyPem);
  const auto bytes = codesign::parseSignatureLine(signature->body);
  if (!key || !bytes || !key->verify(feed->body, *bytes)) {
    return std::unexpected(failure(UpdateError::Kind::untrusted, "the feed's signature does not verify"));
  }
  return parseFeed(feed->body);
}

std::expected<std::filesystem::path, UpdateError> downloadInstaller(const Settings& settings, const FeedEntry& entry,
                                                                    const Progress& progress) {
  if (!isHttps(entry.url)) return std::unexpected(failure(UpdateError::Kind::unreachable, "the archive's address is not https: " + entry.url));
  if (entry.size > std::numeric_limits<std::size_t>::max()) return std::unexpected(failure(UpdateError::Kind::digest, "the announced size is too large"));
  auto downloads = openDownloadsFolder(settings.downloadsFolder, true);
  if (!downloads) return std::unexpected(downloads.error());
  auto made = makeDownloadFolder(downloads->get(), settings.downloadsFolder);
  if (!made) return std::unexpected(made.error());
  auto& [name, folder] = *made;
  const std::filesystem::path folderPath = settings.downloadsFolder / name;
  const auto failed = [&](UpdateError error) -> std::expected<std::filesystem::path, UpdateError> {
    folder.reset();
    removeTree(downloads->get(), name);
    return std::unexpected(std::move(error));
  };

  UniqueFd archive = anonymousFile(folder.get());
  if (!archive) return failed(failure(UpdateError::Kind::launch, "cannot write in " + folderPath.string() + ": " + systemError(errno)));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return failed(failure(UpdateError::Kind::launch, "cannot take the download's digest"));
  }

  // The body goes to the file as it arrives, its digest taken on the way: memory holds one
  // piece at a time, whatever the archive's size.
  http::Request request = http::Request::get(entry.url);
  request.maxResponseBytes = static_cast<std::size_t>(entry.size);
  request.timeout = settings.archiveDeadline;
  std::uint64_t received = 0;
  int writeError = 0;
  request.bodySink = [&](std::string_view piece) {
    if (!writeAll(archive.get(), piece)) {
      writeError = errno != 0 ? errno : EIO;
      return false;
    }
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    received += piece.size();
    return true;
  };
  if (progress) request.progress = [&progress, total = entry.size](std::uint64_t bytes, std::uint64_t) { progress(bytes, total); };
  const auto answer = get(settings, std::move(request));
  if (writeError != 0) {
    return failed(failure(UpdateError::Kind::launch, "cannot write the download in " + folderPath.string() + ": " + systemError(writeError)));
  }
  if (!answer) return failed(answer.error());
  if (received != entry.size) {
    return failed(failure(UpdateError::Kind::digest, "the download is " + std::to_string(received) + " bytes, not " + std::to_string(entry.size)));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLength = 0;
  if (EVP_DigestFinal_ex(digest.get(), sum, &sumLength) != 1 || hex(sum, sumLength) != entry.sha256) {
    return failed(failure(UpdateError::Kind::digest, "the download's SHA-256 is not the feed's"));
  }

  if (auto unpacked = detail::unpackArchiveFile(archive.get(), folder.get()); !unpacked) return failed(unpacked.error());
  archive.reset();
  UniqueFd bundle(::openat(folder.get(), std::string(kInstallerBundleName).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto key = codesign::Key::fromPem(settings.publicKeyPem);
  // Checked through the descriptor: the folder that was checked is the one the check reads.
  if (!bundle || !key || !codesign::verifyPath("/proc/self/fd/" + std::to_string(bundle.get()), *key, kInstallerIdentifier)) {
    return failed(failure(UpdateError::Kind::untrusted, "the installer's signature does not verify"));
  }
  return folderPath / kInstallerBundleName;
}

std::expected<void, UpdateError> launchInstaller(const std::filesystem::path& bundle) {
  if (bundle.filename() != kInstallerBundleName) {
    return std::unexpected(failure(UpdateError::Kind::launch, "not an installer bundle: " + bundle.string()));
  }
  // <cache folder>/<downloads folder>/<download's folder>/Corvane_Installer.app, each opened and
  // checked from the one above it, as the download made them.
  const std::filesystem::path folderPath = bundle.parent_path();
  const std::filesystem::path downloadsPath = folderPath.parent_path();
  auto downloads = openDownloadsFolder(downloadsPath, false);
  if (!downloads) return std::unexpected(downloads.error());
  auto folder = openChecked(downloads->get(), folderPath.filename(), folderPath, false, true);
  if (!folder) return std::unexpected(folder.error());
  auto bundleFd = openChecked(folder->get(), kInstallerBundleName, bundle, false, false);
  if (!bundleFd) return std::unexpected(bundleFd.error());
  const std::string name(kInstallerProgramName);
  struct stat st {};
  if (::fstatat(bundleFd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & S_IXUSR) == 0) {
    return std::unexpected(failure(UpdateError::Kind::launch, "the installer's program is missing: " + (bundle / name).string()));
  }

  // The child moves into the bundle folder by its descriptor and starts the program there: no
  // path is looked up again between the checks and the start.
  const std::string program = (bundle / name).string();
  const std::string relative = "./" + name;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addfchdir_np(&actions, bundleFd->get());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  const int result = ::posix_spawn(&pid, relative.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return std::unexpected(failure(UpdateError::Kind::launch, systemError(result)));
  return {};
}

}  // namespace platform::update
