/*
 * Checks storing, finding, deleting and listing certificates by the text of their serial number.
 * The fixture gives each test a keychain of its own, which the test fills with generated
 * certificates. Their serials lie on both sides of the DER sign bit: 7f stands alone, while 80
 * needs a zero byte in front. Outcomes are read from the returned bytes, the inventory JSON and
 * the exact error texts.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "EnclaveFixture.h"

namespace enclave {
namespace {

using testsupport::makeCertificate;

const std::string kNotFound = "The specified item could not be found in the keychain.";

class Certificates : public EnclaveFixture {
 protected:
  Bytes cert7f = makeCertificate({{0x7f}, "Alice", std::nullopt});
  Bytes cert80 = makeCertificate({{0x80}, "Bob", std::nullopt});
  Bytes unnamed = makeCertificate({{0x01, 0x02}, std::nullopt, std::nullopt});
};

TEST_F(Certificates, PutGetDeleteBySerialText) {
  for (const Bytes& der : {cert7f, cert80, unnamed}) ASSERT_TRUE(Enclave::putCert(der));
  struct Case {
    std::string_view serial;
    const Bytes* expected;
  } lookups[] = {{"7f", &cert7f}, {"80", &cert80}, {"0080", &cert80}, {"00080", &cert80}, {"0102", &unnamed}, {"102", &unnamed}};
  // The spellings 80, 0080 and 00080 must all reach one certificate, whose serial is listed as
  // 0080, and 102 must count as 0102.
  for (const auto& c : lookups) {
    auto found = Enclave::getCert(c.serial);
    ASSERT_TRUE(found) << c.serial << ": " << found.error().text();
    EXPECT_EQ(*found, *c.expected) << c.serial;
  }
  EXPECT_EQ(Enclave::getCert("007f"), cert7f);
}

TEST_F(Certificates, SerialTextsThatFindNothing) {
  ASSERT_TRUE(Enclave::putCert(cert80));
  // "00" loses its zeros and has no digits left to parse, whereas "0" still names one zero byte
  // and fails only because no certificate has that serial.
  EXPECT_EQ(Enclave::getCert("00").error().text(), "could not parse the hex serial number");
  EXPECT_EQ(Enclave::deleteCert("xy").error().text(), "could not parse the hex serial number");
  EXPECT_EQ(Enclave::getCert("0").error().text(), kNotFound);  // the single byte 0x00
  // Only lowercase letters get a leading zero: "AB" names the single byte 0xAB, "ab" 0x00 0xAB.
  ASSERT_TRUE(Enclave::putCert(makeCertificate({{0xab}, "ab", std::nullopt})));
  EXPECT_EQ(Enclave::getCert("AB").error().text(), kNotFound);
  EXPECT_TRUE(Enclave::getCert("ab"));
}

TEST_F(Certificates, PutTwiceKeepsOneAndBadBytesFail) {
  ASSERT_TRUE(Enclave::putCert(cert7f));
  // Putting the same certificate again is a success, not a duplicate error, and adds no second
  // entry.
  ASSERT_TRUE(Enclave::putCert(cert7f));
  EXPECT_EQ(inventory(), R"({"Certs":["<Alice 7f>"]})");
  EXPECT_EQ(Enclave::putCert(Bytes{}).error().text(), "parsing certificate");
  EXPECT_EQ(Enclave::putCert(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}).error().text(), "parsing certificate");
}

TEST_F(Certificates, DeleteRemovesEverySerialMatchAndThenFails) {
  ASSERT_TRUE(Enclave::putCert(cert7f));
  // The same serial under another issuer is a separate item, so one deletion by serial has to
  // remove both. Deleting again is then an error, unlike deleteKey, which accepts a missing
  // handle.
  ASSERT_TRUE(Enclave::putCert(makeCertificate({{0x7f}, "Other", std::nullopt, "Another CA"})));
  ASSERT_TRUE(Enclave::putCert(cert80));
  ASSERT_TRUE(Enclave::deleteCert("7f"));
  EXPECT_EQ(inventory(), R"({"Certs":["<Bob 0080>"]})");
  EXPECT_EQ(Enclave::deleteCert("7f").error().text(), kNotFound);
}

TEST_F(Certificates, InventoryListsKeysThenCertificates) {
  EXPECT_EQ(inventory(), "{}");
  ASSERT_TRUE(Enclave::newKey("alice"));
  // A pair is stored as two items, the private and the public key, under one label, so a single
  // handle is listed twice.
  EXPECT_EQ(inventory(), R"({"Keys":["<alice>","<alice>"]})");
  for (const Bytes& der : {cert7f, cert80, unnamed}) ASSERT_TRUE(Enclave::putCert(der));
  const std::string json = inventory();
  EXPECT_EQ(json, R"({"Keys":["<alice>","<alice>"],"Certs":["<Alice 7f>","<Bob 0080>","<unlabeled_cert 0102>"]})");
  // The serial of an inventory entry finds its certificate.
  EXPECT_EQ(Enclave::getCert("0080"), cert80);
  EXPECT_EQ(Inv::from(json)->Certs->size(), 3u);
}

TEST_F(Certificates, InventoryListsKeysWithoutALabel) {
  // A pair made through the keychain directly, by another program, with no label.
  namespace sec = platform::security;
  // The pair is permanent but has no label attribute; both halves must still be listed, under a
  // placeholder.
  ASSERT_TRUE(sec::SecKeyCreateRandomKey({{std::string(sec::kSecAttrKeyType), std::string(sec::kSecAttrKeyTypeECSECPrimeRandom)},
                                          {std::string(sec::kSecAttrKeySizeInBits), std::int64_t{256}},
                                          {std::string(sec::kSecAttrIsPermanent), true}}));
  EXPECT_EQ(inventory(), R"({"Keys":["<key>","<key>"]})");
}

TEST_F(Certificates, ADamagedStoreIsAFailureWithTheKeychainsMessage) {
  // The store's folder replaced by a file: the search fails, and so does the inventory.
  std::filesystem::create_directories(temp.path().parent_path());
  // An ofstream creates no directories, hence the parent folder made just above. The temporary
  // stream closes at the end of the statement, so the file is complete before the inventory runs.
  std::ofstream(temp.path()) << "not a folder";
  auto result = Enclave::takeInventory();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "I/O error.");
  std::filesystem::remove(temp.path());
}

}  // namespace
}  // namespace enclave
