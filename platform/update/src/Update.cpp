#include "platform/update/Update.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <variant>

#include "platform/codesign/BuildKey.h"
#include "platform/codesign/CodeSign.h"
#include "platform/foundation/InfoDictionary.h"

extern char** environ;

namespace platform::update {

namespace {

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

std::filesystem::path userCacheFolder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') return cache;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache";
  return std::filesystem::temp_directory_path();
}

std::expected<http::Response, UpdateError> get(const Settings& settings, const std::string& url, std::size_t maxBytes,
                                               const Progress& progress = {}) {
  http::Request request = http::Request::get(url);
  request.trustedCertificatesFile = settings.trustedCertificatesFile;
  request.maxResponseBytes = maxBytes;
  request.timeout = std::chrono::minutes(10);
  if (progress) request.progress = progress;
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

// A new private folder for one download; its path, or why it could not be made.
std::expected<std::filesystem::path, UpdateError> makePrivateFolder(const std::filesystem::path& parent) {
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  std::string pattern = (parent / "update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(failure(UpdateError::Kind::launch, "cannot make a folder in " + parent.string()));
  }
  ::chmod(pattern.c_str(), 0700);
  return std::filesystem::path(pattern);
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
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
  if (!entry.url.starts_with("https://")) return std::nullopt;
  return entry;
}

Settings Settings::fromInfo(const foundation::PlistDictionary& info) {
  Settings settings;
  settings.feedURL = infoText(info, kFeedURLInfoKey);
  settings.trustedCertificatesFile = infoText(info, kTrustedCertificatesInfoKey);
  settings.publicKeyPem = std::string(codesign::buildPublicKeyPem());
  settings.downloadsFolder = userCacheFolder() / "corvane-updates";
  settings.client = http::liveClient();
  return settings;
}

Settings Settings::live() { return fromInfo(foundation::InfoDictionary::main()); }

std::expected<std::optional<FeedEntry>, UpdateError> fetchFeed(const Settings& settings) {
  constexpr std::size_t kMaxFeed = 64 * 1024;
  const auto feed = get(settings, settings.feedURL, kMaxFeed);
  if (!feed) return std::unexpected(feed.error());
  const auto signature = get(settings, settings.feedURL + ".sig", 1024);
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
  Progress report;
  if (progress) {
    report = [&progress, total = entry.size](std::uint64_t received, std::uint64_t) { progress(received, total); };
  }
  const auto archive = get(settings, entry.url, static_cast<std::size_t>(entry.size), report);
  if (!archive) return std::unexpected(archive.error());
  if (archive->body.size() != entry.size) {
    return std::unexpected(failure(UpdateError::Kind::digest, "the download is " + std::to_string(archive->body.size()) +
                                                                  " bytes, not " + std::to_string(entry.size)));
  }
  if (sha256Hex(archive->body) != entry.sha256) {
    return std::unexpected(failure(UpdateError::Kind::digest, "the download's SHA-256 is not the feed's"));
  }

  auto folder = makePrivateFolder(settings.downloadsFolder);
  if (!folder) return std::unexpected(folder.error());
  auto removeFolder = [&folder] {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  };
  if (auto unpacked = unpackArchive(archive->body, *folder); !unpacked) {
    removeFolder();
    return std::unexpected(unpacked.error());
  }
  const std::filesystem::path bundle = *folder / kInstallerBundleName;
  const auto key = codesign::Key::fromPem(settings.publicKeyPem);
  if (!key || !codesign::verifyPath(bundle.string(), *key, kInstallerIdentifier)) {
    removeFolder();
    return std::unexpected(failure(UpdateError::Kind::untrusted, "the installer's signature does not verify"));
  }
  return bundle;
}

std::expected<void, UpdateError> launchInstaller(const std::filesystem::path& bundle) {
  const std::string program = (bundle / kInstallerProgramName).string();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  const int result = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    return std::unexpected(failure(UpdateError::Kind::launch, std::error_code(result, std::generic_category()).message()));
  }
  return {};
}

}  // namespace platform::update
