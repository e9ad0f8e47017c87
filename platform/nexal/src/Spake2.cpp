/*
 * Runs SPAKE2 over P-256, by which two sides with the same password agree on a key.
 * spakePasswordScalar turns the password into the scalar w, start makes a side with its random
 * scalar and share, and finish takes the other side's share and derives the session key and both
 * confirmation values. The two sides must use the same w, identities and additional data, and
 * opposite roles. Bad input from outside comes back as an error, while a failure inside the
 * library aborts the process.
 */
#include "Spake2.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>

namespace platform::nexal::detail {

namespace {

// The fixed points of P-256 (compressed), each the first valid point from iterated SHA-256 of
// "1.2.840.10045.3.1.7 point generation seed (M)" and "… (N)": nobody knows their logarithms.
constexpr std::array<std::uint8_t, 33> kM{0x02, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d,
                                          0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99, 0x3b, 0x64, 0xe1, 0x6e, 0xf3,
                                          0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f};
// Side A blinds its share with kM and takes kN off the other one; side B does the reverse. Both
// ends need the same two constants, or they arrive at different shared points.
constexpr std::array<std::uint8_t, 33> kN{0x03, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d,
                                          0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07, 0x19, 0xc6, 0x29, 0xd7, 0x01,
                                          0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49};

struct GroupFree {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
// Clears the number before freeing it, since password and random scalars pass through this type.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct CtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

GroupPtr p256() {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) std::abort();  // the curve is built into the library
  return group;
}

// Reads a compressed or uncompressed point and returns null for anything unusable. Infinity has a
// valid encoding of its own, so it needs a separate test.
PointPtr decode(const EC_GROUP* group, std::span<const std::uint8_t> bytes, BN_CTX* ctx) {
  PointPtr point(EC_POINT_new(group));
  if (!point || EC_POINT_oct2point(group, point.get(), bytes.data(), bytes.size(), ctx) != 1) return nullptr;
  if (EC_POINT_is_on_curve(group, point.get(), ctx) != 1 || EC_POINT_is_at_infinity(group, point.get()))
    return nullptr;
  return point;
}

// The uncompressed form takes 65 bytes: one for the format and 32 for each coordinate. Infinity
// would encode shorter and abort, so callers rule it out first.
Bytes encode(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx) {
  Bytes out(65);
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) != out.size())
    std::abort();  // a finite point of the group always encodes
  return out;
}

// Reads the bytes as a big-endian number without any range check; startWith does that for w and
// for the random scalar.
BnPtr scalarOf(std::span<const std::uint8_t> bytes) {
  return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Puts the length in front as eight bytes, lowest first: 300 becomes 2C 01 and six zeros. This
// keeps the parts apart, so "ab" then "c" differs from "a" then "bc", and an empty part still
// leaves its eight zeros.
void appendCounted(Bytes& out, std::span<const std::uint8_t> part) {
  std::uint64_t length = part.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), part.begin(), part.end());
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A uniform number from 1 to the group order minus 1. The range call can return zero, which would
// make x·G vanish from the share, so zero is drawn again.
Bytes randomScalar() {
  auto group = p256();
  BnPtr value(BN_new());
  do {
    if (!value || BN_priv_rand_range(value.get(), EC_GROUP_get0_order(group.get())) != 1) std::abort();
  } while (BN_is_zero(value.get()));
  // Padded on the left to 32 bytes, because startWith rejects a scalar of any other length.
  Bytes out(32);
  if (BN_bn2binpad(value.get(), out.data(), static_cast<int>(out.size())) != 32) std::abort();
  return out;
}

// HKDF with SHA-256 and no salt; `info` alone separates keys derived from the same input.
Bytes hkdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> info, std::size_t size) {
  Bytes out(size);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the algorithm, so this one can go now. The free
  // functions accept null, which lets a single check below cover all the steps.
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) std::abort();  // the default provider is part of the library
  return out;
}

Bytes hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size) ||
      size != 32)
    std::abort();
  return out;
}

}  // namespace

// Both sides must pass the same password and salt to get the same scalar. The result is 32 bytes,
// big-endian and never zero, as startWith requires.
Bytes spakePasswordScalar(std::string_view password, std::string_view salt) {
  // 48 bytes are 384 bits, 128 more than the group order has, so reducing them leaves next to no
  // bias towards small values.
  std::array<std::uint8_t, 48> wide{};
  // scrypt needs about 128 · 16384 · 8 bytes, which is 16 MiB and stays under the 32 MiB limit
  // given here.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), 1u << 14, 8, 1, 32u * 1024 * 1024, wide.data(), wide.size()) != 1)
    std::abort();  // fixed parameters within the memory bound
  auto group = p256();
  CtxPtr ctx(BN_CTX_new());
  BnPtr value(BN_bin2bn(wide.data(), static_cast<int>(wide.size()), nullptr));
  BnPtr reduced(BN_new());
  if (!ctx || !value || !reduced || BN_nnmod(reduced.get(), value.get(), EC_GROUP_get0_order(group.get()), ctx.get()) != 1)
    std::abort();
  if (BN_is_zero(reduced.get())) BN_one(reduced.get());  // 2^-256: never in practice, never zero
  Bytes out(32);
  if (BN_bn2binpad(reduced.get(), out.data(), static_cast<int>(out.size())) != 32) std::abort();
  OPENSSL_cleanse(wide.data(), wide.size());
  return out;
}

// Uses a fresh random scalar for each run; startWith takes the source as a parameter, so a known
// scalar can give a repeatable share.
std::expected<Spake2, std::string> Spake2::start(Role role, std::span<const std::uint8_t> w, std::string idA,
                                                 std::string idB, std::string aad) {
  return startWith(role, w, std::move(idA), std::move(idB), std::move(aad), randomScalar);
}

// Computes this side's share, x·G + w·M for A or y·G + w·N for B. Both scalars must be 32 bytes
// and between 1 and the order minus 1; anything else is an error, not reduced.
std::expected<Spake2, std::string> Spake2::startWith(Role role, std::span<const std::uint8_t> w, std::string idA,
                                                     std::string idB, std::string aad, const ScalarSource& scalar) {
  auto group = p256();
  CtxPtr ctx(BN_CTX_new());
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  BnPtr wValue = scalarOf(w);
  if (!ctx || w.size() != 32 || !wValue || BN_is_zero(wValue.get()) || BN_cmp(wValue.get(), order) >= 0)
    return std::unexpected("the password scalar is out of range");
  Spake2 side;
  side.role_ = role;
  side.w_.assign(w.begin(), w.end());
  // Kept in the object because finish multiplies by the same scalar again; a new one would not fit
  // the share already sent.
  side.scalar_ = scalar();
  BnPtr own = scalarOf(side.scalar_);
  if (side.scalar_.size() != 32 || !own || BN_is_zero(own.get()) || BN_cmp(own.get(), order) >= 0)
    return std::unexpected("the random scalar is out of range");
  auto fixed = decode(group.get(), role == Role::a ? std::span<const std::uint8_t>(kM) : std::span<const std::uint8_t>(kN),
                      ctx.get());
  PointPtr base(EC_POINT_new(group.get()));
  PointPtr blind(EC_POINT_new(group.get()));
  if (!fixed || !base || !blind) std::abort();
  // x·G and w·M (or w·N) as two single-scalar multiplications, then their sum.
  if (EC_POINT_mul(group.get(), base.get(), own.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_mul(group.get(), blind.get(), nullptr, fixed.get(), wValue.get(), ctx.get()) != 1 ||
      EC_POINT_add(group.get(), base.get(), base.get(), blind.get(), ctx.get()) != 1)
    std::abort();
  // This happens when the two products cancel out. The sum then has no 65-byte form, and encode
  // would abort.
  if (EC_POINT_is_at_infinity(group.get(), base.get())) return std::unexpected("the share is the identity");
  side.share_ = encode(group.get(), base.get(), ctx.get());
  side.idA_ = std::move(idA);
  side.idB_ = std::move(idB);
  side.aad_ = std::move(aad);
  return side;
}

// Derives the keys from the other side's share. A different password is not noticed here: the call
// still succeeds, and only the confirmation values fail to match.
std::expected<Spake2Keys, std::string> Spake2::finish(std::span<const std::uint8_t> peerShare) const {
  auto group = p256();
  CtxPtr ctx(BN_CTX_new());
  if (!ctx) std::abort();
  // decode would take the compressed form as well, but the share goes into the transcript byte for
  // byte, so both sides have to hash the same 65-byte form.
  if (peerShare.size() != 65 || peerShare[0] != 0x04) return std::unexpected("the other share is not a point");
  auto peer = decode(group.get(), peerShare, ctx.get());
  if (!peer) return std::unexpected("the other share is not a point of the curve");
  auto fixed = decode(group.get(), role_ == Role::a ? std::span<const std::uint8_t>(kN) : std::span<const std::uint8_t>(kM),
                      ctx.get());
  BnPtr wValue = scalarOf(w_);
  BnPtr own = scalarOf(scalar_);
  PointPtr unblind(EC_POINT_new(group.get()));
  PointPtr shared(EC_POINT_new(group.get()));
  if (!fixed || !wValue || !own || !unblind || !shared) std::abort();
  // K = x·(pB − w·N) on side A, y·(pA − w·M) on side B (the cofactor of P-256 is 1).
  if (EC_POINT_mul(group.get(), unblind.get(), nullptr, fixed.get(), wValue.get(), ctx.get()) != 1 ||
      EC_POINT_invert(group.get(), unblind.get(), ctx.get()) != 1 ||
      EC_POINT_add(group.get(), unblind.get(), peer.get(), unblind.get(), ctx.get()) != 1)
    std::abort();
  // The share was exactly the blinding point, w·N seen from side A, so nothing is left to
  // multiply.
  if (EC_POINT_is_at_infinity(group.get(), unblind.get())) return std::unexpected("the other share is degenerate");
  if (EC_POINT_mul(group.get(), shared.get(), nullptr, unblind.get(), own.get(), ctx.get()) != 1) std::abort();
  if (EC_POINT_is_at_infinity(group.get(), shared.get())) return std::unexpected("the shared point is the identity");

  Spake2Keys keys;
  keys.sharedPoint = encode(group.get(), shared.get(), ctx.get());
  const Bytes peerBytes(peerShare.begin(), peerShare.end());
  // Ordered by role, not by own and other, so that both sides hash the same bytes.
  const Bytes& pA = role_ == Role::a ? share_ : peerBytes;
  const Bytes& pB = role_ == Role::a ? peerBytes : share_;
  Bytes& tt = keys.transcript;
  appendCounted(tt, bytesOf(idA_));
  appendCounted(tt, bytesOf(idB_));
  appendCounted(tt, pA);
  appendCounted(tt, pB);
  appendCounted(tt, keys.sharedPoint);
  appendCounted(tt, w_);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> hash{};
  SHA256(tt.data(), tt.size(), hash.data());
  // The hash is split in two: bytes 0-15 become the session key, bytes 16-31 the input for the
  // confirmation keys.
  std::copy(hash.begin(), hash.begin() + 16, keys.ke.begin());
  // A view into `hash`, which therefore must not be wiped before hkdf has run.
  const std::span<const std::uint8_t> ka(hash.data() + 16, 16);
  Bytes info(bytesOf("ConfirmationKeys").begin(), bytesOf("ConfirmationKeys").end());
  // The additional data enters here only. If the sides disagree on it, `ke` still matches but the
  // confirmations do not.
  info.insert(info.end(), aad_.begin(), aad_.end());
  const Bytes confirmation = hkdf(ka, info, 32);
  const std::span<const std::uint8_t> kcA(confirmation.data(), 16);
  const std::span<const std::uint8_t> kcB(confirmation.data() + 16, 16);
  Bytes cA = hmac(kcA, tt);
  Bytes cB = hmac(kcB, tt);
  // Each side computes both values, one to send and one to expect: what A holds as its own is what
  // B holds as its peer's.
  keys.ownConfirmation = role_ == Role::a ? cA : cB;
  keys.peerConfirmation = role_ == Role::a ? cB : cA;
  OPENSSL_cleanse(hash.data(), hash.size());
  return keys;
}

// Different roles give independent keys from one `ke`, so both ends must name the same role for
// the same key.
std::array<std::uint8_t, 32> transferKey(std::span<const std::uint8_t> ke, std::string_view role) {
  const std::string info = "corvane transfer " + std::string(role);
  const Bytes derived = hkdf(ke, bytesOf(info), 32);
  std::array<std::uint8_t, 32> key{};
  std::copy(derived.begin(), derived.end(), key.begin());
  return key;
}

// The lengths are compared first, because the comparison reads got.size() bytes from both. It
// takes the same time wherever the bytes differ, so timing does not show how much matched.
bool sameMac(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> got) {
  return expected.size() == got.size() && CRYPTO_memcmp(expected.data(), got.data(), got.size()) == 0;
}

}  // namespace platform::nexal::detail
