// The rendezvous of a transfer between two data folders of one user: sealed files in a private
// spool folder, named and keyed by the nine-character code the exporter shows.
//
// The exporter writes the offer (the profiles with their chains), the importer answers with a
// request (a public key of its own per new profile), the exporter answers with endorsements (a
// certificate for each of those keys, issued by its own profile certificate) and the importer
// acknowledges. Private keys never leave their device.
//
// Folder: $XDG_RUNTIME_DIR/corvane-rendezvous, mode 0700, owned by the user, not a symbolic
// link. Files: mode 0600, written beside their place and renamed into it, named by a hash of the
// code and the file's role, sealed with AES-256-GCM under an HKDF-SHA256 key derived from the code
// (the role is bound in as associated data).
//
// The exporter holds an exclusive flock on its offer file for as long as it runs (taken before
// the file gets its name), so an offer nobody holds was left by an exporter that died. Files older
// than the transfer time-out that no exporter holds are removed when a transfer starts.
//
// Sealed layout: "CVRZ" | version 1 | 12-byte nonce | ciphertext | 16-byte tag. The plaintext is
// one JSON object (see the encoders below).
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nexal/Nexal.h"

namespace platform::nexal::detail {

inline constexpr std::size_t kCodeLength = 9;
inline constexpr std::string_view kSpoolFolder = "corvane-rendezvous";
inline constexpr std::size_t kMaxSpoolFile = 4 * 1024 * 1024;

// A new code of kCodeLength characters from A-Z and 0-9, from the system's CSPRNG.
std::string newCode();
// The code as typed: letters uppercased, "-" and spaces dropped. Nothing when what is left is not
// kCodeLength characters of A-Z and 0-9.
std::optional<std::string> normalizeCode(std::string_view typed);

enum class SpoolFile { offer, request, endorsement, ack };

struct SpoolError {
  enum class Case {
    unavailable,  // no runtime folder
    unsafe,       // the folder or a file is a link, someone else's or readable by others
    missing,      // no such file
    exists,       // the file is there already
    damaged,      // the file does not open with this code or is malformed
    failure,      // any other failure of the file system
  };
  Case kind = Case::failure;
  std::string text;
};

// Seals `plain` for one role under the code's key; opens it again (any change or a wrong code
// fails).
std::string seal(std::string_view code, SpoolFile role, std::string_view plain);
std::expected<std::string, SpoolError> unseal(std::string_view code, SpoolFile role, std::string_view sealed);
// The same layout under a given 256-bit key, with `aad` bound in as associated data.
std::string sealWith(std::span<const unsigned char, 32> key, std::string_view aad, std::string_view plain);
std::expected<std::string, SpoolError> unsealWith(std::span<const unsigned char, 32> key, std::string_view aad,
                                                  std::string_view sealed);

// An open file descriptor, closed with its owner.
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(int fd) : fd_(fd) {}
  ~HeldFile();
  HeldFile(HeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

class Spool {
 public:
  // The spool in `runtimeDir` (or $XDG_RUNTIME_DIR when not given), created when missing and
  // checked: a symbolic link, a foreign owner or a mode wider than 0700 is refused.
  static std::expected<Spool, SpoolError> open(const std::optional<std::filesystem::path>& runtimeDir);

  const std::filesystem::path& folder() const { return folder_; }
  // Where a role's file of this code lives.
  std::filesystem::path pathOf(std::string_view code, SpoolFile role) const;

  // Seals and writes the file; `replace` false fails with `exists` when it is there already.
  std::expected<void, SpoolError> write(std::string_view code, SpoolFile role, std::string_view plain,
                                        bool replace) const;
  // Writes a new file (never replacing one) that stays locked by this process while the returned
  // descriptor is open: the exporter's offer.
  std::expected<HeldFile, SpoolError> writeHeld(std::string_view code, SpoolFile role, std::string_view plain) const;
  // Whether the role's file of this code is there but held by no running process.
  bool abandoned(std::string_view code, SpoolFile role) const;
  // Removes the files older than `maxAge` that no running exporter holds, and returns how many.
  std::size_t removeStale(std::chrono::milliseconds maxAge) const;
  // Reads and opens the file; a link, a foreign owner or a wider mode is refused.
  std::expected<std::string, SpoolError> read(std::string_view code, SpoolFile role) const;
  bool exists(std::string_view code, SpoolFile role) const;
  void remove(std::string_view code, SpoolFile role) const;

 private:
  explicit Spool(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::expected<void, SpoolError> place(std::string_view code, SpoolFile role, std::string_view plain, bool replace,
                                        HeldFile* held) const;
  std::filesystem::path folder_;
};

// The payloads.
struct KeyRequest {
  std::string handle;
  std::vector<std::uint8_t> publicKey;  // 65-byte uncompressed P-256 point
  bool operator==(const KeyRequest&) const = default;
};
struct Endorsement {
  std::string handle;
  std::string certificate;  // PEM, issued by the offered chain's leaf
  bool operator==(const Endorsement&) const = default;
};

// {"version":1,"profiles":[<Profile JSON>…]}
std::string encodeOffer(const std::vector<Profile>& profiles);
std::expected<std::vector<Profile>, std::string> decodeOffer(std::string_view json);
// {"version":1,"requests":[{"handle":…,"publicKey":<hex>}…]}
std::string encodeRequest(const std::vector<KeyRequest>& requests);
std::expected<std::vector<KeyRequest>, std::string> decodeRequest(std::string_view json);
// {"version":1,"endorsements":[{"handle":…,"certificate":…}…]}
std::string encodeEndorsements(const std::vector<Endorsement>& endorsements);
std::expected<std::vector<Endorsement>, std::string> decodeEndorsements(std::string_view json);

}  // namespace platform::nexal::detail
