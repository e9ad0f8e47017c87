/*
 * Wraps an Ed25519 key held by OpenSSL and uses it to make and check signatures. A Key comes from
 * PEM text, a PEM file or fresh generation, and a flag records whether it has the private half,
 * which privatePem and sign need. The fingerprint derived from the public bytes is the team
 * identifier that signPath writes into a manifest and that verification compares. The two free
 * functions turn a raw signature into one line of hex and back.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "platform/codesign/CodeSign.h"

namespace platform::codesign {
namespace {

// OpenSSL queues its errors per thread. Emptying the queue here keeps a failure already reported
// as an Error from turning up in a later, unrelated call.
Error badKey(std::string message) {
  ERR_clear_error();
  return Error{Error::Code::badKey, std::move(message)};
}

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::expected<Key, Error> Key::fromPem(std::string_view pem) {
  // The upper bound of 65536 bytes also keeps the cast of the size to int in range.
  if (pem.empty() || pem.size() > 64 * 1024) return std::unexpected(badKey("the key text is empty or too long"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(badKey("out of memory"));
  bool isPrivate = true;
  EVP_PKEY* raw = nullptr;
  // The marker picks the reader: private PEM gives a key that can sign, and text without the
  // marker is tried as a public key.
  if (pem.find("PRIVATE KEY-----") != std::string_view::npos) {
    raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  } else {
    isPrivate = false;
    raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  }
  if (raw == nullptr) return std::unexpected(badKey("the key does not load"));
  // Ownership is taken before the type check, so the early return for another kind of key still
  // frees it.
  auto key = own(raw);
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_ED25519) return std::unexpected(badKey("the key is not an Ed25519 key"));
  ERR_clear_error();
  return Key(std::move(key), isPrivate);
}

std::expected<Key, Error> Key::fromPemFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(badKey("cannot read the key file " + path));
  std::ostringstream text;
  text << in.rdbuf();
  return fromPem(text.str());
}

std::expected<Key, Error> Key::generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) return std::unexpected(badKey("key generation failed"));
  return Key(own(raw), true);
}

std::expected<std::string, Error> Key::privatePem() const {
  if (!private_) return std::unexpected(badKey("a public key has no private half"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(badKey("the key cannot be written"));
  }
  return drain(bio.get());
}

std::string Key::publicPem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) return {};
  return drain(bio.get());
}

std::array<std::uint8_t, 32> Key::publicBytes() const {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t size = bytes.size();
  EVP_PKEY_get_raw_public_key(key_.get(), bytes.data(), &size);
  return bytes;
}

std::string Key::fingerprint() const {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const auto raw = publicBytes();
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(raw.data(), raw.size(), digest);
  // Ten base32 characters take the first 50 bits.
  std::uint64_t bits = 0;
  // Seven bytes are the fewest that hold 50 bits. The loop below peels five bits at a time off the
  // low end and so fills the text from its last character. The top five digest bits land in
  // out[0]: a digest starting with 0xFF has 11111 there, which is 31 and gives '7'.
  for (int i = 0; i < 7; ++i) bits = (bits << 8) | digest[i];
  bits >>= 6;  // 56 bits read, 50 kept
  std::string out(kTeamIdentifierLength, 'A');
  for (std::size_t i = 0; i < kTeamIdentifierLength; ++i) {
    out[kTeamIdentifierLength - 1 - i] = kAlphabet[bits & 31];
    bits >>= 5;
  }
  return out;
}

std::expected<std::array<std::uint8_t, kSignatureSize>, Error> Key::sign(std::string_view message) const {
  if (!private_) return std::unexpected(badKey("signing needs a private key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, kSignatureSize> signature{};
  std::size_t size = signature.size();
  // Ed25519 does its own hashing and takes the message in one call, so no digest is named and
  // there are no separate updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      size != signature.size()) {
    return std::unexpected(badKey("signing failed"));
  }
  return signature;
}

// A wrong length, a mismatch and an OpenSSL error all give false. The queue is emptied because a
// failed check can leave errors in it.
bool Key::verify(std::string_view message, std::span<const std::uint8_t> signature) const {
  if (signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::string signatureLine(std::span<const std::uint8_t> signature) {
  return toHex(signature.data(), signature.size()) + "\n";
}

std::expected<std::array<std::uint8_t, kSignatureSize>, Error> parseSignatureLine(std::string_view line) {
  std::array<std::uint8_t, kSignatureSize> signature{};
  // Accepts just the form signatureLine writes. An Ed25519 signature has 64 bytes, so that is 128
  // digits and the line break, 129 characters.
  if (line.size() != kSignatureSize * 2 + 1 || line.back() != '\n') {
    return std::unexpected(Error{Error::Code::invalid, "malformed signature"});
  }
  if (!fromHex(line.substr(0, kSignatureSize * 2), signature.data(), signature.size())) {
    return std::unexpected(Error{Error::Code::invalid, "malformed signature"});
  }
  return signature;
}

}  // namespace platform::codesign
