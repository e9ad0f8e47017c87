/*
 * Builds P-256 keys with OpenSSL and signs, seals and opens with them. Imported keys pass through
 * fromParts, which checks them before a Key exists, so agreeKey can rely on a checked peer.
 * storedPrivateKey and storedPublicKey put a process-wide cache in front of it, so repeated loads
 * of the same bytes can share one KeyData and its signing context. Sealing and opening run the
 * same chain of agreeKey, x963Kdf and gcm, with the roles of own and peer key swapped.
 */
#include "platform/security/Crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>

#include <array>
#include <map>
#include <mutex>

#include "Internal.h"

namespace platform::security {

// The signing context is a raw pointer made on the first signature, so it is freed here; freeing
// null does nothing. The scalar is wiped before its memory is released.
KeyData::~KeyData() {
  EVP_PKEY_CTX_free(signContext);
  if (!scalar.empty()) OPENSSL_cleanse(scalar.data(), scalar.size());
}

bool Key::isPrivate() const { return data_ && !data_->scalar.empty(); }

namespace crypto {
namespace {

// One deleter for several OpenSSL types, chosen by overload. BN_clear_free also wipes the number,
// which matters because the BIGNUMs here hold private scalars.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

Error cryptoError(std::string what) { return makeError(errSecParam, std::move(what)); }

// Builds a key from its parts; OpenSSL checks that the point lies on the curve.
std::expected<Key, Error> fromParts(ByteView scalar, ByteView point) {
  if (point.size() != kPointSize || point[0] != 0x04) return std::unexpected(cryptoError("not an uncompressed P-256 point"));
  // An empty scalar asks for a public key, and the result then has no scalar, which is what
  // isPrivate tests.
  if (!scalar.empty() && scalar.size() != kScalarSize) return std::unexpected(cryptoError("not a P-256 private key"));
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  Owned<BIGNUM> priv(scalar.empty() ? nullptr : BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  // The builder keeps only pointers until OSSL_PARAM_BLD_to_param copies the values, so priv and
  // point must stay alive up to that call.
  if (!bld || (!scalar.empty() && !priv) ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get())))
    return std::unexpected(cryptoError("out of memory"));
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return std::unexpected(cryptoError("not a valid P-256 key"));
  auto data = std::make_shared<KeyData>();
  // Owned from here on, so the failing returns below free it; raw stays usable as a plain pointer.
  data->pkey.reset(raw);
  if (priv) {
    // A stored pair is used only when the public point is the scalar's own: a point swapped in
    // beside the scalar would make signatures that verify under no key the caller was given.
    Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) <= 0)
      return std::unexpected(cryptoError("the public key does not belong to the private key"));
  } else {
    // A point that is not on the curve must not reach key agreement.
    Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
    // The quick check leaves out the test of the point's order, which adds nothing on P-256: its
    // cofactor is 1, so a finite point on the curve already has the right order.
    if (!check || EVP_PKEY_public_check_quick(check.get()) <= 0)
      return std::unexpected(cryptoError("not a valid P-256 point"));
  }
  data->point.assign(point.begin(), point.end());
  data->scalar.assign(scalar.begin(), scalar.end());
  return Key(std::move(data));
}

// Lets publicPoint and privateScalar return a reference even for an empty Key: they then give the
// empty vectors of one static object.
const KeyData* require(const Key& key) {
  static const KeyData empty{};
  return key.data() ? key.data() : &empty;
}

}  // namespace

std::expected<Key, Error> generateKey() {
  PkeyPtr pkey(EVP_EC_gen("P-256"));
  if (!pkey) return std::unexpected(cryptoError("key generation failed"));
  std::array<unsigned char, kPointSize> point{};
  std::size_t pointLen = 0;
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointLen) ||
      pointLen != kPointSize || !EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn))
    return std::unexpected(cryptoError("key generation failed"));
  Owned<BIGNUM> priv(bn);
  auto data = std::make_shared<KeyData>();
  data->scalar.resize(kScalarSize);
  // Pads on the left with zeros: a scalar that needs only 31 bytes is stored as 00 and those 31,
  // keeping the fixed size that privateKeyFromData demands.
  if (BN_bn2binpad(priv.get(), data->scalar.data(), kScalarSize) != kScalarSize)
    return std::unexpected(cryptoError("key generation failed"));
  data->pkey = std::move(pkey);
  data->point.assign(point.begin(), point.end());
  return Key(std::move(data));
}

std::expected<Key, Error> privateKeyFromData(ByteView scalar, ByteView point) {
  // Checked here because fromParts reads an empty scalar as a request for a public key.
  if (scalar.size() != kScalarSize) return std::unexpected(cryptoError("not a P-256 private key"));
  return fromParts(scalar, point);
}

std::expected<Key, Error> publicKeyFromData(ByteView point) { return fromParts({}, point); }

// A public or empty key comes back as it is. For a private key each call builds a new KeyData
// without the scalar, so two halves taken from one key do not compare equal: Key compares
// pointers.
Key publicHalf(const Key& key) {
  if (!key.isPrivate()) return key;
  auto result = publicKeyFromData(key.data()->point);
  return result ? *result : Key();
}

const Bytes& publicPoint(const Key& key) { return require(key)->point; }
const Bytes& privateScalar(const Key& key) { return require(key)->scalar; }

Bytes x963Kdf(ByteView secret, ByteView sharedInfo, std::size_t length) {
  Bytes out;
  // Room for more than one extra block means the inserts never reallocate, so no partial key
  // material is left behind in freed memory.
  out.reserve(length + EVP_MAX_MD_SIZE);
  std::array<unsigned char, EVP_MAX_MD_SIZE> block{};
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  // Each round appends SHA-256(secret || counter || sharedInfo), with the counter as four
  // big-endian bytes from 1. For 16 bytes one round of 32 is cut to 16; for 40, two rounds give
  // 64, cut to 40; for 0 no round runs.
  for (std::uint32_t counter = 1; out.size() < length; ++counter) {
    const std::array<unsigned char, 4> be{static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
                                          static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    unsigned int size = 0;
    if (!md || !EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) ||
        !EVP_DigestUpdate(md.get(), secret.data(), secret.size()) || !EVP_DigestUpdate(md.get(), be.data(), be.size()) ||
        !EVP_DigestUpdate(md.get(), sharedInfo.data(), sharedInfo.size()) ||
        !EVP_DigestFinal_ex(md.get(), block.data(), &size) || size == 0)
      return {};  // only when OpenSSL runs out of memory
    out.insert(out.end(), block.begin(), block.begin() + size);
  }
  out.resize(length);
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

std::expected<Bytes, Error> signDigest(const Key& privateKey, ByteView digest) {
  if (!privateKey.isPrivate()) return std::unexpected(cryptoError("signing needs a private key"));
  if (digest.size() != kDigestSize)
    return std::unexpected(cryptoError("the digest to sign must be 32 bytes, not " + std::to_string(digest.size())));
  const KeyData& data = *privateKey.data();
  // The context is kept in the shared KeyData, so copies of a Key on several threads reach the
  // same one; the lock covers both its creation and its use.
  std::lock_guard lock(data.signMutex);
  if (!data.signContext) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, data.pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return std::unexpected(cryptoError("signing failed"));
    data.signContext = ctx.release();
  }
  std::size_t size = 0;
  // Without a buffer this gives only the upper bound, 72 bytes for P-256: 2 for the SEQUENCE
  // header and twice 2 + 33 for the integers. A shorter r or s makes the real signature smaller,
  // so the second call updates size and the result is cut to it.
  if (EVP_PKEY_sign(data.signContext, nullptr, &size, digest.data(), digest.size()) <= 0)
    return std::unexpected(cryptoError("signing failed"));
  Bytes signature(size);
  if (EVP_PKEY_sign(data.signContext, signature.data(), &size, digest.data(), digest.size()) <= 0)
    return std::unexpected(cryptoError("signing failed"));
  signature.resize(size);
  return signature;
}

namespace {

constexpr std::size_t kCacheLimit = 64;

using Fingerprint = std::array<unsigned char, 32>;

struct KeyCache {
  std::mutex mutex;
  std::map<Fingerprint, std::shared_ptr<const KeyData>> keys;  // by SHA-256 of the stored bytes
};

Fingerprint fingerprint(ByteView scalar, ByteView point) {
  Fingerprint out{};
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  unsigned int size = 0;
  if (!md || !EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) || !EVP_DigestUpdate(md.get(), scalar.data(), scalar.size()) ||
      !EVP_DigestUpdate(md.get(), point.data(), point.size()) || !EVP_DigestFinal_ex(md.get(), out.data(), &size))
    out.fill(0);  // an all-zero print is never stored or found
  return out;
}

KeyCache& keyCache() {
  static KeyCache* cache = new KeyCache;  // never destroyed: keys may be used during exit
  return *cache;
}

std::expected<Key, Error> cached(ByteView scalar, ByteView point) {
  const Fingerprint print = fingerprint(scalar, point);
  const bool usable = print != Fingerprint{};
  KeyCache& cache = keyCache();
  if (usable) {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.keys.find(print); it != cache.keys.end()) return Key(it->second);
  }
  // Built without the lock, so the checks do not hold up other lookups. Two threads may build the
  // same key at once; emplace then keeps the entry that came first, and each thread uses its own.
  auto key = fromParts(scalar, point);
  if (key && usable) {
    std::lock_guard lock(cache.mutex);
    // Drops the entry with the smallest fingerprint, not the oldest; this only has to keep the map
    // at 64 entries or fewer.
    if (cache.keys.size() >= kCacheLimit) cache.keys.erase(cache.keys.begin());
    cache.keys.emplace(print, key->shared());
  }
  return key;
}

}  // namespace

std::expected<Key, Error> storedPrivateKey(ByteView scalar, ByteView point) {
  if (scalar.size() != kScalarSize) return std::unexpected(cryptoError("not a P-256 private key"));
  return cached(scalar, point);
}

std::expected<Key, Error> storedPublicKey(ByteView point) { return cached({}, point); }

// The fingerprint runs over scalar and point without a separator, so material holding the scalar
// followed by the point, or a public point alone, gives the same print as the separate parts. Keys
// already handed out keep working, as they share the KeyData.
void forgetStoredKey(ByteView material) {
  const Fingerprint print = fingerprint({}, material);
  KeyCache& cache = keyCache();
  std::lock_guard lock(cache.mutex);
  cache.keys.erase(print);
}

namespace {

// The 16-byte AES key both sides derive from the ECDH secret and the ephemeral point.
std::expected<Bytes, Error> agreeKey(const KeyData& own, const KeyData& peer, ByteView ephemeralPoint) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.pkey.get(), nullptr));
  std::size_t size = 0;
  // The peer point was checked when its key was built, so the derivation need not check it again.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.pkey.get(), 0) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0)
    return std::unexpected(cryptoError("key agreement failed"));
  Bytes secret(size);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) <= 0) return std::unexpected(cryptoError("key agreement failed"));
  secret.resize(size);
  Bytes key = x963Kdf(secret, ephemeralPoint, 16);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (key.size() != 16) return std::unexpected(cryptoError("key derivation failed"));
  return key;
}

// A constant IV works only because eciesSeal makes a new ephemeral key, and so a new AES key, for
// each message; GCM breaks when a key and IV pair repeats.
constexpr std::array<unsigned char, 16> kZeroIv{};

// AES-128-GCM with the zero IV. Sealing appends the tag; opening checks it and gives nothing
// when it does not match.
std::expected<Bytes, Error> gcm(bool seal, const Bytes& key, ByteView input, ByteView tag) {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // Two steps are needed: the IV length, 12 by default, must be set to 16 before the IV itself is
  // given. The -1 keeps the direction chosen first.
  if (!ctx || !EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kZeroIv.size(), nullptr) ||
      !EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), kZeroIv.data(), -1))
    return std::unexpected(cryptoError("cipher set-up failed"));
  Bytes out(input.size() + kTagSize);
  int len = 0, finalLen = 0;
  if (!input.empty() && !EVP_CipherUpdate(ctx.get(), out.data(), &len, input.data(), static_cast<int>(input.size())))
    return std::unexpected(cryptoError("cipher failed"));
  if (!seal && !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<unsigned char*>(tag.data())))
    return std::unexpected(cryptoError("cipher failed"));
  // When opening, the update has already written decrypted bytes that are not yet authenticated,
  // so a failed tag check wipes them before returning.
  if (!EVP_CipherFinal_ex(ctx.get(), out.data() + len, &finalLen)) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(cryptoError("decryption failed: the message is not authentic"));
  }
  len += finalLen;
  if (seal) {
    if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + len))
      return std::unexpected(cryptoError("cipher failed"));
    len += kTagSize;
  }
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::expected<Bytes, Error> eciesSeal(const Key& publicKey, ByteView plaintext) {
  if (!publicKey) return std::unexpected(cryptoError("encryption needs a key"));
  auto ephemeral = generateKey();
  if (!ephemeral) return std::unexpected(ephemeral.error());
  const Bytes& ephemeralPoint = ephemeral->data()->point;
  auto key = agreeKey(*ephemeral->data(), *publicKey.data(), ephemeralPoint);
  if (!key) return std::unexpected(key.error());
  auto body = gcm(true, *key, plaintext, {});
  OPENSSL_cleanse(key->data(), key->size());
  if (!body) return std::unexpected(body.error());
  Bytes out;
  out.reserve(ephemeralPoint.size() + body->size());
  out.insert(out.end(), ephemeralPoint.begin(), ephemeralPoint.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

std::expected<Bytes, Error> eciesOpen(const Key& privateKey, ByteView sealed) {
  if (!privateKey.isPrivate()) return std::unexpected(cryptoError("decryption needs a private key"));
  // The minimum of 81 bytes is the sealed form of an empty plaintext: point and tag with nothing
  // between.
  if (sealed.size() < kPointSize + kTagSize) return std::unexpected(cryptoError("the ciphertext is too short"));
  const ByteView point = sealed.first(kPointSize);
  auto ephemeral = publicKeyFromData(point);
  if (!ephemeral) return std::unexpected(cryptoError("the ciphertext's ephemeral key is not a valid P-256 point"));
  auto key = agreeKey(*privateKey.data(), *ephemeral->data(), point);
  if (!key) return std::unexpected(key.error());
  // For 100 sealed bytes the body is the 19 from offset 65 and the tag is the last 16; the size
  // test above keeps the subtraction from wrapping.
  const ByteView body = sealed.subspan(kPointSize, sealed.size() - kPointSize - kTagSize);
  auto plaintext = gcm(false, *key, body, sealed.last(kTagSize));
  OPENSSL_cleanse(key->data(), key->size());
  return plaintext;
}

}  // namespace crypto
}  // namespace platform::security
