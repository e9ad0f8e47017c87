// Ed25519 signatures over a bundle's manifest (our stand-in for platform code signatures).
//
// A bundle folder carries `Contents/CodeSignature/Manifest` (see Manifest.h) and
// `Contents/CodeSignature/Manifest.sig`, one line: the 128 hex digits of the signature over the
// manifest's bytes. A lone program `<file>` carries `<file>.sig`: the same signature line, then
// a one-entry manifest naming the file, which binds the program's identifier to its bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/codesign/Error.h"
#include "platform/codesign/Manifest.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace platform::codesign {

inline constexpr std::string_view kSignatureFolder = "Contents/CodeSignature";
inline constexpr std::string_view kManifestPath = "Contents/CodeSignature/Manifest";
inline constexpr std::string_view kManifestSignaturePath = "Contents/CodeSignature/Manifest.sig";
inline constexpr std::string_view kLoneSignatureSuffix = ".sig";
inline constexpr std::size_t kSignatureSize = 64;

// An Ed25519 key, private or public only.
class Key {
 public:
  // A PEM private key (PKCS#8) or public key (SubjectPublicKeyInfo); Ed25519 only.
  static std::expected<Key, Error> fromPem(std::string_view pem);
  static std::expected<Key, Error> fromPemFile(const std::string& path);
  static std::expected<Key, Error> generate();

  bool hasPrivate() const { return private_; }
  // PEM texts of the private key (private keys only) and of the public key.
  std::expected<std::string, Error> privatePem() const;
  std::string publicPem() const;
  // The 32 raw bytes of the public key.
  std::array<std::uint8_t, 32> publicBytes() const;
  // Ten characters (A-Z, 2-7): the base32 text of the SHA-256 of the public key's raw bytes,
  // cut to ten. It stands as the team identifier in every manifest the key signs.
  std::string fingerprint() const;

  std::expected<std::array<std::uint8_t, kSignatureSize>, Error> sign(std::string_view message) const;
  bool verify(std::string_view message, std::span<const std::uint8_t> signature) const;

 private:
  Key(std::shared_ptr<EVP_PKEY> key, bool isPrivate) : key_(std::move(key)), private_(isPrivate) {}
  std::shared_ptr<EVP_PKEY> key_;
  bool private_ = false;
};

// Signs a bundle folder or a lone program file under `identifier`. For a folder it makes
// `Contents/CodeSignature` (0755) when missing and replaces any earlier signature. Refuses
// devices, FIFOs, sockets, set-user-ID or set-group-ID entries and links that leave the bundle.
std::expected<Manifest, Error> signPath(const std::string& path, std::string_view identifier, const Key& key);

// Checks a bundle folder or a lone program. Accepts only when the signature verifies with `key`,
// the manifest's team identifier is the key's fingerprint, the identifier equals
// `expectedIdentifier` when one is given, every entry on disk is listed with the same type, mode,
// size and hash, nothing listed is missing, links stay inside, nested signed bundles agree with
// the outer manifest and verify with the same key, and there is no device, FIFO, socket,
// set-user-ID or set-group-ID entry. Symbolic links inside are never followed.
// Errors: `unreadable` when the path or an existing signature file cannot be read; `invalid` for
// everything else (a missing signature included).
std::expected<Manifest, Error> verifyPath(const std::string& path, const Key& key,
                                          std::optional<std::string_view> expectedIdentifier);

// Checks a lone program already open as `fd` (for example a sealed in-memory copy) against the
// text of its `.sig` file: signature, identifier, and the entry's size and hash (its name and mode
// belong to the file it was read from and are not compared).
std::expected<Manifest, Error> verifyLoneFile(int fd, std::string_view signatureFileText, const Key& key,
                                              std::optional<std::string_view> expectedIdentifier);

// The signature line "<128 hex digits>\n" and its parser.
std::string signatureLine(std::span<const std::uint8_t> signature);
std::expected<std::array<std::uint8_t, kSignatureSize>, Error> parseSignatureLine(std::string_view line);

}  // namespace platform::codesign
