/*
 * Checks making, using and deleting keys by handle, together with the helpers that turn keychain
 * statuses and errors into results. The enclave is chosen per test: the fixture starts without
 * one, and a fake can be present, absent or failing, which decides what the availability probe
 * answers and what newKey then does. Signatures are verified with OpenSSL against the exported
 * public key, so signing and export have to agree on the same pair. Failures are compared by their
 * exact text.
 */
#include <gtest/gtest.h>

#include "EnclaveFixture.h"
#include "EnclavePrivate.h"

namespace enclave {
namespace {

namespace sec = platform::security;
using testsupport::sha256;

const std::string kNotFound = "The specified item could not be found in the keychain.";
const std::string kDuplicate = "The specified item already exists in the keychain.";

// -25300 is item-not-found and -25299 is duplicate item. The two lenient adaptors each forgive
// just their own status, and an unknown one fails in all three with a general text.
TEST(StatusAdaptors, EachAcceptsItsStatuses) {
  struct Case {
    sec::OSStatus status;
    std::optional<std::string> hard, missing, duplicate;  // failure text, or success
  } cases[] = {
      {0, {}, {}, {}},
      {-25300, kNotFound, {}, kNotFound},
      {-25299, kDuplicate, kDuplicate, {}},
      {-99999, "system error", "system error", "system error"},
  };
  // Turns success into nullopt, so a result can be compared directly with the empty entries of the
  // table.
  auto text = [](const std::expected<void, EnclaveError>& r) { return r ? std::nullopt : std::optional(r.error().text()); };
  for (const auto& c : cases) {
    EXPECT_EQ(text(detail::hardSuccess(c.status)), c.hard) << c.status;
    EXPECT_EQ(text(detail::missingSuccess(c.status)), c.missing) << c.status;
    EXPECT_EQ(text(detail::duplicateSuccess(c.status)), c.duplicate) << c.status;
  }
}

TEST(EnclaveErrorTest, DescriptionIsItsText) {
  const auto error = EnclaveError::description("boom");
  EXPECT_EQ(error.localizedDescription(), "boom");
  EXPECT_EQ(error.errorDescription(), "boom");
  EXPECT_FALSE(error.failureReason() || error.recoverySuggestion() || error.helpAnchor());
  // An EnclaveError comes back equal to itself instead of being wrapped again; another exception
  // passes on its what() text.
  EXPECT_EQ(EnclaveError::from(error), error);
  EXPECT_EQ(EnclaveError::from(std::runtime_error("other")).text(), "other");
  EXPECT_EQ(detail::from(sec::Error{-4, "no enclave"}).text(), "no enclave");
}

using Availability = EnclaveFixture;

// The attributes of every key item in the keychain.
std::vector<sec::ItemResult> allKeyItems() {
  std::vector<sec::ItemResult> items;
  // Without kSecMatchLimitAll a search would return a single item, and kSecReturnAttributes is
  // what fills in the attributes the callers read.
  EXPECT_EQ(sec::SecItemCopyMatching({{"kSecClass", std::string("kSecClassKey")},
                                      {"kSecReturnAttributes", true},
                                      {"kSecMatchLimit", std::string("kSecMatchLimitAll")}},
                                     &items),
            0);
  return items;
}

TEST_F(Availability, ThreeOutcomesOfTheProbe) {
  auto present = sec::FakeSecureEnclave::present();
  useEnclave(present);
  EXPECT_EQ(Enclave::isSecureEnclaveAvailable(), true);
  EXPECT_EQ(present->requests(), 1);
  EXPECT_EQ(inventory(), "{}");  // the probe key is gone again

  useEnclave(sec::FakeSecureEnclave::absent());
  // Having no enclave is a successful answer of false, not an error.
  EXPECT_EQ(Enclave::isSecureEnclaveAvailable(), false);

  useEnclave(sec::FakeSecureEnclave::failing(sec::Error{-25308, "User interaction is not allowed."}));
  auto failed = Enclave::isSecureEnclaveAvailable();
  // This tests for an error, not for the answer "no": an expected that holds false still converts
  // to true.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "User interaction is not allowed.");
  // newKey runs the probe, so its failure fails the new key too.
  EXPECT_EQ(Enclave::newKey("k").error().text(), "User interaction is not allowed.");
  // The probe failed before a pair was made, so nothing may be left in the keychain.
  EXPECT_EQ(inventory(), "{}");
}

TEST_F(Availability, TheLinuxDefaultHasNoEnclaveAndMakesSoftwarePairs) {
  EXPECT_EQ(Enclave::isSecureEnclaveAvailable(), false);
  ASSERT_TRUE(Enclave::newKey("soft"));
  const auto items = allKeyItems();
  // The count is asserted first because the loop below would pass on an empty list. Two items are
  // the private and the public half of one pair.
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) EXPECT_FALSE(item.attributes->contains(sec::kSecAttrTokenID));
}

TEST_F(Availability, WithAnEnclaveNewKeysCarryItsToken) {
  useEnclave(sec::FakeSecureEnclave::present());
  ASSERT_TRUE(Enclave::newKey("se"));
  const auto items = allKeyItems();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) EXPECT_TRUE(item.attributes->is(sec::kSecAttrTokenID, sec::kSecAttrTokenIDSecureEnclave));
}

TEST(Attributes, SoftwareAndSecureEnclaveForms) {
  // The handle goes in twice, as text in the label and as UTF-8 bytes in the tag, where the é
  // takes the two bytes c3 a9.
  auto software = Enclave::attributes("h\xc3\xa9", false);
  ASSERT_TRUE(software);
  const Attributes expected{
      {"kSecClass", std::string("kSecClassKey")},
      {"kSecAttrKeyType", std::string("kSecAttrKeyTypeECSECPrimeRandom")},
      {"kSecAttrKeySizeInBits", std::int64_t{256}},
      {"kSecAttrIsPermanent", true},
      {"kSecAttrLabel", std::string("h\xc3\xa9")},
      {"kSecAttrApplicationTag", Bytes{'h', 0xc3, 0xa9}},
  };
  EXPECT_EQ(*software, expected);

  auto enclave = Enclave::attributes("h", true);
  ASSERT_TRUE(enclave);
  EXPECT_EQ(std::get<std::string>(enclave->at("kSecAttrTokenID")), "kSecAttrTokenIDSecureEnclave");
  // The nested dictionary is held by a shared_ptr, which compares by address, so it is taken out
  // and checked by content.
  const auto& privateAttrs = std::get<std::shared_ptr<const Attributes>>(enclave->at("kSecPrivateKeyAttrs"));
  ASSERT_EQ(privateAttrs->size(), 1u);
  EXPECT_EQ(std::get<AccessControl>(privateAttrs->at("kSecAttrAccessControl")),
            (AccessControl{"kSecAttrAccessibleWhenUnlockedThisDeviceOnly", 1073741824}));
}

using Keys = EnclaveFixture;

TEST_F(Keys, SignatureVerifiesWithTheExportedPublicKey) {
  // An empty handle and one with characters outside ASCII have to work like any other.
  for (const std::string handle : {"user@example.com", "", "Zoë ✓"}) {
    ASSERT_TRUE(Enclave::newKey(handle));
    auto point = Enclave::publicKey(handle);
    ASSERT_TRUE(point);
    // An uncompressed P-256 point is the byte 0x04 followed by two 32-byte coordinates, 1 + 32 +
    // 32 = 65 bytes.
    ASSERT_EQ(point->size(), 65u);
    EXPECT_EQ((*point)[0], 0x04);
    const Bytes digest = sha256("to be signed");
    auto signature = Enclave::sign(handle, digest);
    ASSERT_TRUE(signature) << signature.error().text();
    EXPECT_TRUE(testsupport::opensslVerifies(*point, digest, *signature)) << handle;
  }
}

TEST_F(Keys, SigningPassesTheDataOnAndReportsTheKeychainsError) {
  ASSERT_TRUE(Enclave::newKey("k"));
  // The parentheses matter: they make twenty bytes of value 7, where braces would make the two
  // bytes 20 and 7.
  auto signature = Enclave::sign("k", Bytes(20, 7));
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().text(), "the digest to sign must be 32 bytes, not 20");
}

TEST_F(Keys, EncryptThenDecryptAndAnyAlteredByteFails) {
  ASSERT_TRUE(Enclave::newKey("box"));
  const Bytes plaintext{'h', 'e', 'l', 'l', 'o'};
  auto sealed = Enclave::encrypt("box", plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Enclave::decrypt("box", *sealed), plaintext);
  // One bit is flipped at each position in turn, so no part of the sealed text may go
  // unauthenticated.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes altered = *sealed;
    altered[i] ^= 0x80;
    EXPECT_FALSE(Enclave::decrypt("box", altered)) << i;
  }
  // The cut relies on the sealed text being at least 80 bytes long, or the iterator would run past
  // its end.
  EXPECT_FALSE(Enclave::decrypt("box", Bytes(sealed->begin(), sealed->begin() + 80)));
}

TEST_F(Keys, AMissingHandleIsNotFoundExceptForDeletion) {
  EXPECT_TRUE(Enclave::deleteKey("never"));
  EXPECT_EQ(Enclave::publicKey("never").error().text(), kNotFound);
  EXPECT_EQ(Enclave::sign("never", sha256("x")).error().text(), kNotFound);
  EXPECT_EQ(Enclave::encrypt("never", Bytes{1}).error().text(), kNotFound);
  // These 100 zero bytes were never sealed, yet the error is about the key: the lookup has to fail
  // before the data is examined.
  EXPECT_EQ(Enclave::decrypt("never", Bytes(100)).error().text(), kNotFound);
}

// Two pairs under one handle: signatures verify with publicKey, decrypt opens what encrypt
// sealed, and one deletion removes both pairs.
TEST_F(Keys, ASecondPairForAHandleIsUsedConsistently) {
  ASSERT_TRUE(Enclave::newKey("twice"));
  const Bytes firstPoint = *Enclave::publicKey("twice");
  ASSERT_TRUE(Enclave::newKey("twice"));
  EXPECT_EQ(inventory(), R"({"Keys":["<twice>","<twice>","<twice>","<twice>"]})");
  const Bytes point = *Enclave::publicKey("twice");
  // A changed point shows that publicKey has moved from the first pair to the second. The checks
  // after it then require sign and decrypt to pick the private key that belongs to this same
  // point; mixing the pairs would break them.
  EXPECT_NE(point, firstPoint);
  const Bytes digest = sha256("m");
  EXPECT_TRUE(testsupport::opensslVerifies(point, digest, *Enclave::sign("twice", digest)));
  EXPECT_EQ(Enclave::decrypt("twice", *Enclave::encrypt("twice", Bytes{9, 9})), (Bytes{9, 9}));
  // One call has to remove all four items, not just the pair in use, or the older pair would come
  // back into use.
  ASSERT_TRUE(Enclave::deleteKey("twice"));
  EXPECT_EQ(inventory(), "{}");
  EXPECT_EQ(Enclave::publicKey("twice").error().text(), kNotFound);
}

TEST_F(Keys, DeletingOneHandleLeavesOthers) {
  ASSERT_TRUE(Enclave::newKey("a"));
  ASSERT_TRUE(Enclave::newKey("b"));
  ASSERT_TRUE(Enclave::deleteKey("a"));
  // Both halves of "a" are gone while both halves of "b" remain.
  EXPECT_EQ(inventory(), R"({"Keys":["<b>","<b>"]})");
}

}  // namespace
}  // namespace enclave
