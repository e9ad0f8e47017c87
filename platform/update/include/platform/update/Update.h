// Our own updater: a signed feed that names the newest installer, its download and the checks
// made before that installer is started.
//
// The feed is a small JSON document at the build's `CORVANE_UPDATE_FEED_URL`:
//
//   {"version": "1.0.1", "build": "2", "url": "https://…/Corvane_Installer.tar",
//    "size": 123456, "sha256": "<64 hex digits>", "releaseNotes": "https://…"}
//
// with a detached Ed25519 signature over its exact bytes at the same address plus ".sig" (one
// line of 128 hex digits, as a bundle's Manifest.sig). The signature is checked with the key that
// checks bundles. The archive is a tar of `Corvane_Installer.app`; it is taken only when its size
// and SHA-256 are the feed's, is unpacked into a new private folder, and the installer inside is
// started only when its signed manifest verifies under the installer's identifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/PropertyList.h"
#include "platform/http/Http.h"

namespace platform::update {

// The Info keys: the feed's address (empty: this copy is not updated by itself), and a PEM file
// of certificate authorities the feed's server is checked against in place of the system's
// (empty in every channel; a test's copy of a bundle names its own certificate there).
inline constexpr std::string_view kFeedURLInfoKey = "CORVANE_UPDATE_FEED_URL";
inline constexpr std::string_view kTrustedCertificatesInfoKey = "CORVANE_UPDATE_TRUSTED_CERTIFICATES";

inline constexpr std::string_view kInstallerIdentifier = "com.corvane.installer.macos";
inline constexpr std::string_view kInstallerBundleName = "Corvane_Installer.app";
inline constexpr std::string_view kInstallerProgramName = "Corvane_Installer";

// What the updater says when the build names no feed.
inline constexpr std::string_view kNoFeedText =
    "This copy of Corvane does not update itself. Newer versions come from the package manager "
    "that installed it, or from a newer installer.";

struct FeedEntry {
  std::string version;          // "1.0.1"
  std::string build;            // "2"
  std::string url;              // the installer archive, https
  std::uint64_t size = 0;       // its length in bytes
  std::string sha256;           // its digest, 64 lower-case hex digits
  std::string releaseNotesURL;  // may be empty
  // "<version>.<build>", the text compared with the running app's.
  std::string fullVersion() const { return version + "." + build; }
  friend bool operator==(const FeedEntry&, const FeedEntry&) = default;
};

// The entry of a feed document; nothing when the bytes are not a JSON object with every field
// of the right type (a digest that is not 64 hex digits, an address that is not https, a size of
// zero included).
std::optional<FeedEntry> parseFeed(std::string_view bytes);

struct UpdateError {
  enum class Kind {
    unreachable,    // the feed, its signature or the archive could not be fetched
    untrusted,      // the feed's signature or the installer's manifest does not verify
    digest,         // the archive's size or SHA-256 is not the feed's
    unsafeArchive,  // an absolute path, "..", a link leading out, a device, a hard link
    launch,         // the folder could not be made, or the installer could not be started
  };
  Kind kind = Kind::unreachable;
  std::string detail;
};

struct Settings {
  // An https address; any other is refused before anything is sent.
  std::string feedURL;
  std::string trustedCertificatesFile;
  // The PEM public key feeds and installers must be signed with.
  std::string publicKeyPem;
  // The folder under which each download gets a new private folder of its own:
  // `corvane-updates` in the user's cache folder; empty when there is no cache folder (neither
  // XDG_CACHE_HOME nor HOME), and then nothing is checked or fetched. The cache folder and every
  // folder below it on the way to the installer must be this user's own and not links; the cache
  // folder writable by no one else, the ones below it 0700 (made so). Anything else is refused.
  std::filesystem::path downloadsFolder;
  std::shared_ptr<http::Client> client;
  // The time the feed (with its signature) and the archive may each take whole, and the
  // slowest rate a transfer may keep up for `lowSpeedTime` before it is given up.
  std::chrono::milliseconds feedDeadline{std::chrono::seconds(30)};
  std::chrono::milliseconds archiveDeadline{std::chrono::hours(1)};
  std::uint32_t lowSpeedBytesPerSecond = 1024;
  std::chrono::seconds lowSpeedTime{30};

  // From an Info dictionary (missing keys read as empty), with the build's public key, the
  // user's cache folder and the live HTTP client.
  static Settings fromInfo(const foundation::PlistDictionary& info);
  // From the running program's own Info dictionary.
  static Settings live();
};

// The feed's entry, once its signature verified; nothing when the signed document holds no
// entry that parses (which counts as no newer version).
std::expected<std::optional<FeedEntry>, UpdateError> fetchFeed(const Settings& settings);

// Bytes received so far and the whole length (the feed's size).
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Downloads the entry's archive (reporting progress on the calling thread) into a new 0700
// folder under `downloadsFolder`, streaming it to disk while its digest is taken (memory does not
// grow with its size), checks its size and digest, unpacks it there and checks the installer
// bundle inside. Returns the verified bundle's path. A failure removes the folder; the archive
// itself never has a name on disk.
std::expected<std::filesystem::path, UpdateError> downloadInstaller(const Settings& settings, const FeedEntry& entry,
                                                                    const Progress& progress = {});

// Unpacks a tar archive (ustar, with GNU and pax long names) into the existing folder `into`.
// Refuses, before writing the entry: absolute paths, any ".." component, links whose target is
// absolute or leads out of `into`, hard links, devices, FIFOs; nothing is written through a link.
// Modes keep their permission bits without set-user-ID, set-group-ID, sticky or group/other
// write.
std::expected<void, UpdateError> unpackArchive(std::string_view archive, const std::filesystem::path& into);

// Starts the bundle's program (a bundle `downloadInstaller` returned) in a session of its own,
// with no arguments, and returns. Every folder from the cache folder down to the bundle is
// checked again as `downloadInstaller` checked it, opened without following links, and the
// program is started from the bundle folder so opened: what runs is what was verified, whatever
// a path above the cache folder names by now.
std::expected<void, UpdateError> launchInstaller(const std::filesystem::path& bundle);

// The digest of `bytes` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace platform::update
