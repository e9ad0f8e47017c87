// The signed list of a bundle's files: what `Contents/CodeSignature/Manifest` holds.
//
// Text form, one line each, every line ended by "\n":
//
//   corvane-manifest 1
//   identifier <identifier>
//   team <ten upper-case letters or digits: the signing key's fingerprint>
//   <type> <mode> <size> <sha256> <path> [<link target>]   (once per entry)
//
// type is "d" (folder), "f" (regular file) or "l" (symbolic link); mode is four octal digits;
// size is decimal (a folder's is 0, a link's is its target's length); sha256 is 64 lower-case hex
// digits for a file and "-" otherwise; a link, and only a link, has a target. Paths are relative
// to the bundle, "/"-separated; "." is the bundle folder itself and, when present, comes first.
// The other entries follow in byte order of their paths, each once. Paths and targets
// percent-encode "%", space and every byte outside printable ASCII (upper-case hex), and nothing
// else, so every manifest has exactly one text form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/Error.h"

namespace platform::codesign {

enum class EntryType : char { directory = 'd', file = 'f', symlink = 'l' };

using Digest = std::array<std::uint8_t, 32>;

struct Entry {
  EntryType type = EntryType::file;
  std::uint32_t mode = 0;  // permission bits only (07777 mask); never set-user-ID or set-group-ID
  std::uint64_t size = 0;
  Digest sha256{};          // files only
  std::string path;
  std::string target;       // links only

  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::string identifier;
  std::string teamIdentifier;
  std::vector<Entry> entries;

  // A bundle's manifest starts with the folder itself; a lone program's holds just the file.
  bool isBundle() const { return !entries.empty() && entries.front().path == "."; }
  // The entry for a path, or null (binary search: entries are sorted).
  const Entry* find(std::string_view path) const;

  bool operator==(const Manifest&) const = default;
};

// Limits a manifest must keep.
inline constexpr std::size_t kMaxManifestSize = 64u << 20;
inline constexpr std::size_t kMaxPathLength = 4096;
inline constexpr std::size_t kMaxIdentifierLength = 255;
inline constexpr std::size_t kTeamIdentifierLength = 10;

// The text form, or an `invalid` error naming the first fault.
std::expected<Manifest, Error> parseManifest(std::string_view text);
// The one text form of a manifest. Its entries must already be in manifest order.
std::string serializeManifest(const Manifest& manifest);
// Sorts entries into manifest order ("." first, then byte order of paths).
void sortEntries(std::vector<Entry>& entries);

// A link whose target, resolved inside the manifest's tree (through the other links, at most 40
// of them), leaves the bundle or is absolute. Returns the first such link's path.
std::expected<void, Error> checkLinksStayInside(const Manifest& manifest);

bool isValidIdentifier(std::string_view identifier);

// Lower-case hex, as manifests and signature files write it. `fromHex` accepts exactly
// 2 * size lower-case hex digits.
std::string toHex(const std::uint8_t* data, std::size_t size);
bool fromHex(std::string_view hex, std::uint8_t* out, std::size_t size);

}  // namespace platform::codesign
