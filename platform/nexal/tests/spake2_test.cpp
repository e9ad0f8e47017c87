// The key exchange against the published P-256 known answers, and what it refuses.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <optional>

#include "Spake2.h"
#include "enclave/EncodingExtensions.h"

namespace platform::nexal::detail {
namespace {

// Runs both roles of the exchange in one process, handing each side's share to the other's finish
// and comparing the resulting keys and confirmations. Known answers fix the scalars so that the
// bytes can be compared exactly; the other tests let start choose them and compare only the two
// sides. The fixed points are rebuilt from their seeds with OpenSSL, apart from the class under
// test. This helper turns hex text into bytes, and on bad text records a failure and returns an
// empty value, so the caller runs on.
Bytes hex(std::string_view text) {
  auto bytes = enclave::fromHex(std::string(text));
  EXPECT_TRUE(bytes) << text;
  return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes{};
}
std::string hexOf(std::span<const std::uint8_t> bytes) { return enclave::toHex(Bytes(bytes.begin(), bytes.end())); }

// idA and idB are plain text and go in as they stand; the other members are hex. Those compared
// with output must be lower case without separators, as the test compares strings, not bytes.
struct Vector {
  const char* idA;
  const char* idB;
  const char* w;
  const char* x;
  const char* y;
  const char* pA;
  const char* pB;
  const char* K;
  const char* ke;
  const char* cA;
  const char* cB;
};

// The four P-256 / SHA-256 / HKDF / HMAC vectors of RFC 9382, appendix B (AAD empty).
const Vector kVectors[] = {
    {"server", "client", "2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f",
     "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729",
     "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be",
     "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3e42c9b4e6be662766e1eeb4116988ede5f912c",
     "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d09857ccbc522686c83d1852abfa8ed6e4a1155cf8f1543ceca528afb591a1e0b7",
     "0412af7e89717850671913e6b469ace67bd90a4df8ce45c2af19010175e37eed69f75897996d539356e2fa6a406d528501f907e04d97515fbe83db277b715d3325",
     "0e0672dc86f8e45565d338b0540abe69", "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0",
     "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b"},
    {"", "client", "0548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e883e2efae",
     "403abbe3b1b4b9ba17e3032849759d723939a27a27b9d921c500edde18ed654b",
     "903023b6598908936ea7c929bd761af6039577a9c3f9581064187c3049d87065",
     "04a897b769e681c62ac1c2357319a3d363f610839c4477720d24cbe32f5fd85f44fb92ba966578c1b712be6962498834078262caa5b441ecfa9d4a9485720e918a",
     "04e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974a61b881a8c82327687d0501862970c64565560cb5671f696048050ca66ca5f8cc7fc",
     "048f83ec9f6e4f87cc6f9dc740bdc2769725f923364f01c84148c049a39a735ebda82eac03e00112fd6a5710682767cff5361f7e819e53d8d3c3a2922e0d837aa6",
     "642f05c473c2cd79909f9a841e2f30a7", "47d29e6666af1b7dd450d571233085d7a9866e4d49d2645e2df975489521232b",
     "3313c5cefc361d27fb16847a91c2a73b766ffa90a4839122a9b70a2f6bd1d6df"},
    {"server", "", "626e0cdc7b14c9db3e52a0b1b3a768c98e37852d5db30febe0497b14eae8c254",
     "07adb3db6bc623d3399726bfdbfd3d15a58ea776ab8a308b00392621291f9633",
     "b6a4fc8dbb629d4ba51d6f91ed1532cf87adec98f25dd153a75accafafedec16",
     "04f88fb71c99bfffaea370966b7eb99cd4be0ff1a7d335caac4211c4afd855e2e15a873b298503ad8ba1d9cbb9a392d2ba309b48bfd7879aefd0f2cea6009763b0",
     "040c269d6be017dccb15182ac6bfcd9e2a14de019dd587eaf4bdfd353f031101e7cca177f8eb362a6e83e7d5e729c0732e1b528879c086f39ba0f31a9661bd34db",
     "0445ee233b8ecb51ebd6e7da3f307e88a1616bae2166121221fdc0dadb986afaf3ec8a988dc9c626fa3b99f58a7ca7c9b844bb3e8dd9554aafc5b53813504c1cbe",
     "005184ff460da2ce59062c87733c299c", "bc9f9bbe99f26d0b2260e6456e05a86196a3307ec6663a18bf6ac825736533b2",
     "c2370e1bf813b086dff0d834e74425a06e6390f48f5411900276dcccc5a297ec"},
    {"", "", "7bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
     "8cef65df64bb2d0f83540c53632de911b5b24b3eab6cc74a97609fd659e95473",
     "d7a66f64074a84652d8d623a92e20c9675c61cb5b4f6a0063e4648a2fdc02d53",
     "04a65b367a3f613cf9f0654b1b28a1e3a8a40387956c8ba6063e8658563890f46ca1ef6a676598889fc28de2950ab8120b79a5ef1ea4c9f44bc98f585634b46d66",
     "04589f13218822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc0494662eea8ba6b64692dc318250030c6af045cb738bc81ba35b043c3dcb46adf6f58d",
     "041a3c03d51b452537ca2a1fea6110353c6d5ed483c4f0f86f4492ca3f378d40a994b4477f93c64d928edbbcd3e85a7c709b7ea73ee97986ce3d1438e135543772",
     "fc6374762ba5cf11f4b2caa08b2cd1b9", "dfb4db8d48ae5a675963ea5e6c19d98d4ea028d8e898dad96ea19a80ade95dca",
     "d0f0609d1613138d354f7e95f19fb556bf52d751947241e8c7118df5ef0ae175"},
};

TEST(Spake2, PublishedKnownAnswers) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(std::string("A='") + v.idA + "' B='" + v.idB + "'");
    const Bytes w = hex(v.w);
    // The callback takes the place of a random scalar: role a gets x and role b gets y, which
    // makes the shares repeatable. Both sides get the identities in the same order, A then B,
    // whatever their own role.
    auto a = Spake2::startWith(Spake2::Role::a, w, v.idA, v.idB, "", [&] { return hex(v.x); });
    auto b = Spake2::startWith(Spake2::Role::b, w, v.idA, v.idB, "", [&] { return hex(v.y); });
    // Stops the test before either result is dereferenced; an EXPECT would go on and use an empty
    // one.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hexOf(a->share()), v.pA);
    EXPECT_EQ(hexOf(b->share()), v.pB);
    auto keysA = a->finish(b->share());
    auto keysB = b->finish(a->share());
    ASSERT_TRUE(keysA && keysB);
    EXPECT_EQ(hexOf(keysA->sharedPoint), v.K);
    EXPECT_EQ(hexOf(keysB->sharedPoint), v.K);
    EXPECT_EQ(hexOf(keysA->ke), v.ke);
    EXPECT_EQ(hexOf(keysB->ke), v.ke);
    // The confirmations are crossed between the sides: what a sends as its own, cA, is what b
    // expects from its peer, and the reverse for cB.
    EXPECT_EQ(hexOf(keysA->ownConfirmation), v.cA);
    EXPECT_EQ(hexOf(keysA->peerConfirmation), v.cB);
    EXPECT_EQ(hexOf(keysB->ownConfirmation), v.cB);
    EXPECT_EQ(hexOf(keysB->peerConfirmation), v.cA);
  }
}

// M and N are what their seeds give: iterated SHA-256 of the seed, 33 bytes, the first byte
// made a compressed-point prefix, the first candidate that decodes to a point.
TEST(Spake2, FixedPointsComeFromTheirSeeds) {
  const auto generate = [](std::string_view seed) -> std::string {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    std::string found;
    // start is how many times the seed is hashed before the candidate's first byte is taken, so
    // each failed try moves one digest along the chain. The limit ends the search: with no point
    // found, the result stays empty and the comparison fails instead of looping on.
    for (int start = 1; start < 1000 && found.empty(); ++start) {
      Bytes candidate;
      Bytes digest(seed.begin(), seed.end());
      for (int i = 0; i < start; ++i) {
        Bytes next(SHA256_DIGEST_LENGTH);
        SHA256(digest.data(), digest.size(), next.data());
        digest = next;
      }
      // One digest gives 32 bytes and a compressed point needs 33, so this runs twice. With start
      // 1 the candidate is the whole first digest plus the first byte of the second; the resize
      // drops the other 31.
      while (candidate.size() < 33) {
        candidate.insert(candidate.end(), digest.begin(), digest.end());
        Bytes next(SHA256_DIGEST_LENGTH);
        SHA256(digest.data(), digest.size(), next.data());
        digest = next;
      }
      candidate.resize(33);
      // Keeps only the lowest bit and adds 2, giving the two valid compressed prefixes: 0x7c
      // becomes 2 and 0x7b becomes 3.
      candidate[0] = static_cast<std::uint8_t>((candidate[0] & 1) + 2);
      EC_POINT* point = EC_POINT_new(group);
      // Not every x coordinate has a point on the curve, so decoding fails for many candidates;
      // that is an expected outcome here and leads to the next start.
      if (EC_POINT_oct2point(group, point, candidate.data(), candidate.size(), nullptr) == 1 &&
          !EC_POINT_is_at_infinity(group, point))
        found = hexOf(candidate);
      EC_POINT_free(point);
    }
    EC_GROUP_free(group);
    return found;
  };
  EXPECT_EQ(generate("1.2.840.10045.3.1.7 point generation seed (M)"),
            "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f");
  EXPECT_EQ(generate("1.2.840.10045.3.1.7 point generation seed (N)"),
            "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49");
}

TEST(Spake2, DifferentCodesAgreeOnNothing) {
  const Bytes right = spakePasswordScalar("DEF123", "salt");
  // The same code and salt must give the same scalar, since the two sides derive it separately; a
  // change in either gives another.
  EXPECT_EQ(right, spakePasswordScalar("DEF123", "salt"));
  const Bytes wrong = spakePasswordScalar("DEF124", "salt");
  EXPECT_NE(right, wrong);
  EXPECT_NE(right, spakePasswordScalar("DEF123", "other salt"));
  auto a = Spake2::start(Spake2::Role::a, right, "exporter", "importer");
  auto good = Spake2::start(Spake2::Role::b, right, "exporter", "importer");
  auto bad = Spake2::start(Spake2::Role::b, wrong, "exporter", "importer");
  ASSERT_TRUE(a && good && bad);
  auto keysA = a->finish(good->share());
  auto keysGood = good->finish(a->share());
  ASSERT_TRUE(keysA && keysGood);
  EXPECT_EQ(keysA->ke, keysGood->ke);
  EXPECT_TRUE(sameMac(keysA->peerConfirmation, keysGood->ownConfirmation));
  // A wrong code causes no error in finish: both calls succeed, but with different keys. Only
  // comparing the confirmations reveals the mismatch, so a caller must do that before using ke.
  auto keysBad = bad->finish(a->share());
  // This is the second finish on the same object, with another peer's share; the first call did
  // not use it up.
  auto keysA2 = a->finish(bad->share());
  ASSERT_TRUE(keysBad && keysA2);
  EXPECT_NE(keysA2->ke, keysBad->ke);
  EXPECT_FALSE(sameMac(keysA2->peerConfirmation, keysBad->ownConfirmation));
}

TEST(Spake2, RefusesSharesOffTheCurveAndTheIdentity) {
  const Bytes w = spakePasswordScalar("DEF123", "salt");
  auto a = Spake2::start(Spake2::Role::a, w, "exporter", "importer");
  ASSERT_TRUE(a);
  Bytes offCurve = a->share();
  // Index 64 is the last byte of 04, x, y with 32 bytes per coordinate, so y changes while x and
  // the prefix stay valid.
  offCurve[64] ^= 1;
  // A single zero byte is the standard encoding of the point at infinity.
  Bytes compressedIdentity{0x00};
  Bytes zeros(65, 0);
  zeros[0] = 0x04;
  // The all-zero coordinates have the right length and prefix but do not satisfy the curve
  // equation. The last two shares fail on length: empty, and 64 bytes where 65 are needed.
  for (const Bytes& share : {offCurve, compressedIdentity, zeros, Bytes{}, Bytes(64, 4)})
    EXPECT_FALSE(a->finish(share)) << hexOf(share);
  // pB = w·N makes pB − w·N the identity: refused rather than a key everyone could compute.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* blind = EC_POINT_new(group);
  const Bytes n = hex("03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49");
  BIGNUM* scalar = BN_bin2bn(w.data(), static_cast<int>(w.size()), nullptr);
  ASSERT_EQ(EC_POINT_oct2point(group, blind, n.data(), n.size(), nullptr), 1);
  // The null third argument leaves out the generator term, so this computes scalar times N alone
  // and writes it back into blind.
  ASSERT_EQ(EC_POINT_mul(group, blind, nullptr, blind, scalar, nullptr), 1);
  // Written uncompressed in 65 bytes, like an ordinary share, so the refusal comes from the point
  // itself and not from its form.
  Bytes blindOnly(65);
  EC_POINT_point2oct(group, blind, POINT_CONVERSION_UNCOMPRESSED, blindOnly.data(), blindOnly.size(), nullptr);
  BN_free(scalar);
  EC_POINT_free(blind);
  EC_GROUP_free(group);
  EXPECT_FALSE(a->finish(blindOnly));
  // Scalars out of range are refused at the start.
  EXPECT_FALSE(Spake2::startWith(Spake2::Role::b, w, "", "", "", [] { return Bytes(32, 0); }));
  // Here the callback's scalar is in range and w is zero, the reverse of the case above, so each
  // check is reached on its own.
  EXPECT_FALSE(Spake2::startWith(Spake2::Role::b, Bytes(32, 0), "", "", "", [] { return Bytes(32, 1); }));
}

}  // namespace
}  // namespace platform::nexal::detail
