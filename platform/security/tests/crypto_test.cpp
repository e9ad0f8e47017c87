/*
 * Checks key derivation, signing, encryption and the parsing of points and certificates against
 * results that do not come from the code under test: fixed vectors, OpenSSL called directly, or
 * known sizes and leading bytes. Keys are made at random for each test, so expectations on them
 * rest on round trips and verification, not on fixed signatures or ciphertexts. Some tests go
 * through the SecKey-style calls with a named algorithm and others straight to the crypto
 * functions, so both layers are covered.
 */
#include "platform/security/Crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "support/TestSupport.h"

namespace platform::security {
namespace {

// Takes two digits at a time, so "96c0" gives 0x96, 0xc0. A last digit without a partner is
// dropped silently, and std::stoi throws on a pair that starts with no hex digit.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// NIST CAVS ANSI X9.63 KDF vectors for SHA-256.
TEST(X963Kdf, MatchesPublishedVectors) {
  struct Case {
    std::string_view secret, sharedInfo, expected;
  } cases[] = {
      {"96c05619d56c328ab95fe84b18264b08725b85e33fd34f08", "", "443024c3dae66b95e6f5670601558f71"},
      {"22518b10e70f2a3f243810ae3254139efbee04aa57c7af7d", "75eef81aa3041e33b80971203d2c0c52",
       "c498af77161cc59f2962b9a713e2b215152d139766ce34a776df11866a69bf2e52a13d9c7c6fc878c50c5ea0bc7b00e0"
       "da2447cfd874f6cf92f30d0097111485500c90c3af8b487872d04685d14c8d1dc8d7fa08beb0ce0ababc11f0bd496269"
       "142d43525a78e5bc79a17f59676a5706dc54d54d4d1f0bd7e386128ec26afc21"},
  };
  for (const auto& c : cases) {
    // The vector's length sets how much output is asked for: 16 bytes in the first case, less than
    // one SHA-256 block, and 128 in the second, which takes four blocks and so covers the counter
    // between them.
    const Bytes expected = hex(c.expected);
    EXPECT_EQ(crypto::x963Kdf(hex(c.secret), hex(c.sharedInfo), expected.size()), expected) << c.secret;
  }
}

// GoogleTest builds a new fixture for each test, so no key is shared between tests. The public
// half is derived from the private key and must stay declared after it, as members are initialised
// in declaration order.
class CryptoTest : public ::testing::Test {
 protected:
  Key key = *crypto::generateKey();
  Key publicKey = crypto::publicHalf(key);
};

TEST_F(CryptoTest, SignatureVerifiesWithOpenSsl) {
  const Bytes digest = testsupport::sha256("message");
  auto signature = SecKeyCreateSignature(key, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, digest);
  ASSERT_TRUE(signature) << signature.error().description;
  EXPECT_EQ((*signature)[0], 0x30);  // DER SEQUENCE
  EXPECT_TRUE(testsupport::opensslVerifies(crypto::publicPoint(key), digest, *signature));
  // The digest is signed as it is, not hashed again.
  EXPECT_FALSE(testsupport::opensslVerifies(crypto::publicPoint(key), testsupport::sha256("other"), *signature));
}

TEST_F(CryptoTest, SigningRefusesDigestsThatAreNot32Bytes) {
  // 31 and 33 sit on either side of the accepted length; 20 and 64 are the sizes of SHA-1 and
  // SHA-512 digests.
  for (std::size_t size : {0, 20, 31, 33, 64}) {
    auto signature = SecKeyCreateSignature(key, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, Bytes(size, 1));
    ASSERT_FALSE(signature) << size;
    EXPECT_EQ(signature.error().code, errSecParam);
    EXPECT_EQ(signature.error().description, "the digest to sign must be 32 bytes, not " + std::to_string(size));
  }
  // The digest has the right length here, so the refusal must come from the key, which is only the
  // public half.
  EXPECT_FALSE(SecKeyCreateSignature(publicKey, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, Bytes(32)));
}

TEST_F(CryptoTest, KeysRebuiltFromTheirPartsAreTheSameKey) {
  auto rebuilt = crypto::privateKeyFromData(crypto::privateScalar(key), crypto::publicPoint(key));
  ASSERT_TRUE(rebuilt);
  const Bytes digest = testsupport::sha256("x");
  EXPECT_TRUE(testsupport::opensslVerifies(crypto::publicPoint(key), digest, *crypto::signDigest(*rebuilt, digest)));
  EXPECT_EQ(*SecKeyCopyExternalRepresentation(publicKey), crypto::publicPoint(key));
  // An uncompressed point is the byte 0x04 followed by two 32-byte coordinates: 1 + 32 + 32 = 65.
  EXPECT_EQ(crypto::publicPoint(key).size(), 65u);
  EXPECT_EQ(crypto::publicPoint(key)[0], 0x04);
}

TEST_F(CryptoTest, EciesRoundTrip) {
  // The sizes lie around the 16-byte AES block, plus empty and many-block input.
  for (std::size_t size : {0, 1, 15, 16, 17, 1000}) {
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    auto sealed = SecKeyCreateEncryptedData(publicKey, kSecKeyAlgorithmECIESEncryptionStandardX963SHA256AESGCM, plaintext);
    ASSERT_TRUE(sealed);
    // The output is the ephemeral public point, a ciphertext as long as the plaintext, and the
    // 16-byte GCM tag; an empty plaintext therefore still gives 81 bytes.
    EXPECT_EQ(sealed->size(), 65 + size + 16);
    auto opened = SecKeyCreateDecryptedData(key, kSecKeyAlgorithmECIESEncryptionStandardX963SHA256AESGCM, *sealed);
    ASSERT_TRUE(opened) << opened.error().description;
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST_F(CryptoTest, EciesRejectsAnyAlteredByteAndShortInput) {
  const Bytes plaintext = {'s', 'e', 'c', 'r', 'e', 't'};
  const Bytes sealed = *crypto::eciesSeal(publicKey, plaintext);
  // Six bytes of plaintext seal to 65 + 6 + 16 = 87, so the flipped bit passes through the point,
  // the ciphertext and the tag in turn.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes altered = sealed;
    altered[i] ^= 0x01;
    EXPECT_FALSE(crypto::eciesOpen(key, altered)) << "byte " << i;
  }
  // All of these are below the 81 bytes that even an empty message takes; 80 is the longest input
  // that must fail on length alone.
  for (std::size_t size : {0, 1, 64, 65, 80}) EXPECT_FALSE(crypto::eciesOpen(key, Bytes(sealed.begin(), sealed.begin() + size))) << size;
  EXPECT_FALSE(crypto::eciesOpen(*crypto::generateKey(), sealed));  // another key
  EXPECT_FALSE(crypto::eciesOpen(publicKey, sealed));
}

// Opens our output with OpenSSL's own ECDH, X9.63 KDF and AES-GCM, so the format is what a peer
// on another platform expects.
TEST_F(CryptoTest, EciesOutputOpensWithPlainOpenSsl) {
  const Bytes plaintext = {1, 2, 3, 4, 5};
  const Bytes sealed = *crypto::eciesSeal(publicKey, plaintext);
  // With five bytes of plaintext, sealed holds 86: the point in 0 to 64, the ciphertext in 65 to
  // 69 and the tag in 70 to 85.
  const Bytes point(sealed.begin(), sealed.begin() + 65);
  const Bytes body(sealed.begin() + 65, sealed.end() - 16);
  Bytes tag(sealed.end() - 16, sealed.end());

  // The recipient's key needs its private scalar to derive the secret; the ephemeral one is known
  // only by its point.
  EVP_PKEY* own = testsupport::opensslKey(crypto::publicPoint(key), &crypto::privateScalar(key));
  EVP_PKEY* ephemeral = testsupport::opensslKey(point);
  ASSERT_TRUE(own && ephemeral);
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
  ASSERT_GT(EVP_PKEY_derive_init(derive), 0);
  ASSERT_GT(EVP_PKEY_derive_set_peer(derive, ephemeral), 0);
  Bytes secret(32);
  std::size_t secretSize = secret.size();
  ASSERT_GT(EVP_PKEY_derive(derive, secret.data(), &secretSize), 0);
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_free(own);
  EVP_PKEY_free(ephemeral);

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  char digestName[] = "SHA256";
  // The ephemeral point, exactly as it stands in the output, is the KDF's shared info. A change to
  // what the sealing code feeds in there would break this test though the round trip still passed.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  Bytes aesKey(16);
  ASSERT_GT(EVP_KDF_derive(kctx, aesKey.data(), aesKey.size(), params), 0);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);

  const unsigned char iv[16] = {};
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  Bytes opened(body.size() + 16);
  int len = 0, finalLen = 0;
  ASSERT_TRUE(EVP_DecryptInit_ex(cipher, EVP_aes_128_gcm(), nullptr, nullptr, nullptr));
  // GCM assumes a 12-byte IV, so the length must be set after the cipher is chosen and before the
  // key and IV are given.
  ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr));
  ASSERT_TRUE(EVP_DecryptInit_ex(cipher, nullptr, nullptr, aesKey.data(), iv));
  ASSERT_TRUE(EVP_DecryptUpdate(cipher, opened.data(), &len, body.data(), static_cast<int>(body.size())));
  // The tag has to be in place before the final call, which compares it and returns 1 only on a
  // match.
  ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, 16, tag.data()));
  ASSERT_EQ(EVP_DecryptFinal_ex(cipher, opened.data() + len, &finalLen), 1);
  EVP_CIPHER_CTX_free(cipher);
  opened.resize(static_cast<std::size_t>(len + finalLen));
  EXPECT_EQ(opened, plaintext);
}

TEST(Points, InvalidPointsAreRefused) {
  // Right length and right first byte, so only a check of the curve equation can refuse it.
  Bytes offCurve(65, 0x01);
  offCurve[0] = 0x04;
  Bytes compressed(33, 0x02);
  EXPECT_FALSE(crypto::publicKeyFromData(offCurve));
  EXPECT_FALSE(crypto::publicKeyFromData(compressed));
  EXPECT_FALSE(crypto::publicKeyFromData(Bytes(65, 0)));
}

TEST(Certificates, OnlyOneWholeDerCertificateParses) {
  const Bytes der = testsupport::makeCertificate({{0x01}, "x", std::nullopt});
  ASSERT_TRUE(SecCertificateCreateWithData(der));
  EXPECT_EQ(SecCertificateCreateWithData(der)->der(), der);
  Bytes trailing = der;
  trailing.push_back(0);
  // Empty input, a certificate one byte short, one with a byte after its end, and a well-formed
  // but empty SEQUENCE.
  for (const Bytes& bad : {Bytes{}, Bytes(der.begin(), der.end() - 1), trailing, Bytes{0x30, 0x00}})
    EXPECT_FALSE(SecCertificateCreateWithData(bad)) << bad.size();
}

TEST(StatusMessages, KnownStatusesHaveTheirTexts) {
  EXPECT_EQ(SecCopyErrorMessageString(errSecItemNotFound), "The specified item could not be found in the keychain.");
  EXPECT_EQ(SecCopyErrorMessageString(errSecDuplicateItem), "The specified item already exists in the keychain.");
  EXPECT_TRUE(SecCopyErrorMessageString(0));
  EXPECT_FALSE(SecCopyErrorMessageString(-123456));
}

}  // namespace
}  // namespace platform::security
