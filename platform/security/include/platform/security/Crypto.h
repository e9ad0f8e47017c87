// The P-256 operations behind the key calls, usable on in-memory keys.
#pragma once

#include "platform/security/Security.h"

namespace platform::security::crypto {

inline constexpr std::size_t kPointSize = 65;   // 0x04 || X || Y
inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kDigestSize = 32;

// A fresh P-256 private key, in memory.
std::expected<Key, Error> generateKey();
// A private key from its 32-byte scalar and 65-byte public point, or a public key from its point.
std::expected<Key, Error> privateKeyFromData(ByteView scalar, ByteView point);
std::expected<Key, Error> publicKeyFromData(ByteView point);
// The public half of a key.
Key publicHalf(const Key& key);

// The 65-byte uncompressed public point, and the private scalar (private keys only).
const Bytes& publicPoint(const Key& key);
const Bytes& privateScalar(const Key& key);

// ANSI X9.63 key derivation with SHA-256.
Bytes x963Kdf(ByteView secret, ByteView sharedInfo, std::size_t length);

// ECDSA over a 32-byte digest (not hashed again); the signature is DER SEQUENCE { r, s }.
std::expected<Bytes, Error> signDigest(const Key& privateKey, ByteView digest);

// ECIES: ephemeral P-256 key, ECDH x-coordinate, X9.63 SHA-256 KDF with the ephemeral point as
// shared info (16 bytes), AES-128-GCM with a zero 16-byte IV.
// Output: ephemeral point (65) || ciphertext || tag (16).
std::expected<Bytes, Error> eciesSeal(const Key& publicKey, ByteView plaintext);
std::expected<Bytes, Error> eciesOpen(const Key& privateKey, ByteView sealed);

}  // namespace platform::security::crypto
