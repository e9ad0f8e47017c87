/*
 * Runs a keychain against a real temporary folder and checks what it stores, finds, refuses and
 * deletes. Small builders turn a label or serial into the attribute dictionaries that the calls
 * take, and the fixture supplies one fresh store per test. A typical test creates a key pair or
 * adds a certificate, looks it up through the fixture's `find`, then compares the result with what
 * went in. The tests that need another enclave, a broken store path or changed environment
 * variables stand outside the fixture and build their own setup.
 */
#include "platform/security/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/security/Crypto.h"
#include "platform/security/FakeSecureEnclave.h"
#include "support/TestSupport.h"

namespace platform::security {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const Dictionary> nested(Dictionary dictionary) {
  return std::make_shared<const Dictionary>(std::move(dictionary));
}

// The label also becomes the application tag, as bytes, so a pair made here matches `keyQuery`
// with the same label on both attributes.
Dictionary keyParameters(const std::string& label, bool permanent = true) {
  return {{std::string(kSecAttrKeyType), std::string(kSecAttrKeyTypeECSECPrimeRandom)},
          {std::string(kSecAttrKeySizeInBits), std::int64_t{256}},
          {std::string(kSecAttrIsPermanent), permanent},
          {std::string(kSecAttrLabel), label},
          {std::string(kSecAttrApplicationTag), bytesOf(label)}};
}

// Without a key class the query matches both halves of a pair, so tests that count or delete whole
// pairs pass `std::nullopt` with `kSecMatchLimitAll`.
Dictionary keyQuery(const std::string& label, std::optional<std::string_view> keyClass, std::string_view limit = kSecMatchLimitOne) {
  Dictionary query{{std::string(kSecClass), std::string(kSecClassKey)},
                   {std::string(kSecAttrLabel), label},
                   {std::string(kSecAttrApplicationTag), bytesOf(label)},
                   {std::string(kSecReturnRef), true},
                   {std::string(kSecReturnAttributes), true},
                   {std::string(kSecMatchLimit), std::string(limit)}};
  if (keyClass) query.set(kSecAttrKeyClass, std::string(*keyClass));
  return query;
}

// The query names a serial but no issuer, so certificates of different issuers that share a serial
// all match.
Dictionary certQuery(const Bytes& serial) {
  return {{std::string(kSecClass), std::string(kSecClassCertificate)},
          {std::string(kSecAttrSerialNumber), serial},
          {std::string(kSecReturnData), true},
          {std::string(kSecMatchLimit), std::string(kSecMatchLimitAll)}};
}

// The bytes must parse as a certificate, because the result is dereferenced unchecked. The test
// for malformed input therefore passes raw `kSecValueData` instead.
Dictionary certItem(const Bytes& der) {
  return {{std::string(kSecClass), std::string(kSecClassCertificate)}, {std::string(kSecValueRef), *SecCertificateCreateWithData(der)}};
}

class KeychainTest : public ::testing::Test {
 protected:
  testsupport::TempFolder temp;
  // Members are initialised in declaration order, so `temp` must come before `folder` and `folder`
  // before `keychain`.
  fs::path folder = temp.path() / "data" / "keychain";
  Keychain keychain{folder};

  // A status mismatch is recorded without stopping the test, and the possibly empty result is
  // still returned. A caller that indexes `[0]` directly relies on the lookup having succeeded.
  std::vector<ItemResult> find(const Dictionary& query, OSStatus expected = errSecSuccess) {
    std::vector<ItemResult> result;
    EXPECT_EQ(keychain.copyMatching(query, &result), expected);
    return result;
  }
};

TEST_F(KeychainTest, NothingIsWrittenUntilTheFirstItem) {
  // A store whose folder does not exist yet counts as empty: lookup and removal answer "not found"
  // rather than an I/O error, and neither creates the folder.
  find(keyQuery("a", kSecAttrKeyClassPrivate), errSecItemNotFound);
  EXPECT_EQ(keychain.remove(keyQuery("a", std::nullopt)), errSecItemNotFound);
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_TRUE(keychain.createRandomKey(keyParameters("a")));
  EXPECT_TRUE(fs::exists(folder));
}

TEST_F(KeychainTest, FolderAndFilesArePrivate) {
  ASSERT_TRUE(keychain.createRandomKey(keyParameters("k")));
  ASSERT_EQ(keychain.add(certItem(testsupport::makeCertificate({{0x01}, "c", std::nullopt}))), errSecSuccess);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
  // special bit fails the check too.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 4);  // lock file, index, key pair, certificate
}

TEST_F(KeychainTest, PermanentPairIsFoundByLabelTagAndClass) {
  auto key = keychain.createRandomKey(keyParameters("handle"));
  ASSERT_TRUE(key);
  auto priv = find(keyQuery("handle", kSecAttrKeyClassPrivate));
  auto pub = find(keyQuery("handle", kSecAttrKeyClassPublic));
  ASSERT_EQ(priv.size(), 1u);
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_TRUE(priv[0].ref->isPrivate());
  EXPECT_FALSE(pub[0].ref->isPrivate());
  // `createRandomKey` hands back the private key, which also carries the public point, so one
  // returned key can check both stored halves.
  EXPECT_EQ(crypto::publicPoint(*pub[0].ref), crypto::publicPoint(*key));
  EXPECT_EQ(crypto::privateScalar(*priv[0].ref), crypto::privateScalar(*key));
  EXPECT_TRUE(pub[0].attributes->is(kSecAttrLabel, "handle"));
  EXPECT_FALSE(pub[0].attributes->contains(kSecAttrTokenID));

  // Label and tag must both match.
  Dictionary wrongTag = keyQuery("handle", kSecAttrKeyClassPublic);
  // This replaces the tag and leaves the label matching, so the tag alone causes the miss.
  wrongTag.set(kSecAttrApplicationTag, bytesOf("other"));
  find(wrongTag, errSecItemNotFound);
  // A key that is not permanent is not stored.
  ASSERT_TRUE(keychain.createRandomKey(keyParameters("temporary", false)));
  find(keyQuery("temporary", std::nullopt), errSecItemNotFound);
}

TEST_F(KeychainTest, NestedKeyAttributesGoToTheirHalf) {
  Dictionary parameters = keyParameters("n");
  // Attributes at the top level apply to both halves, while those nested under
  // `kSecPrivateKeyAttrs` reach the private half alone.
  parameters.set(kSecPrivateKeyAttrs, nested({{"note", std::string("private half")}}));
  ASSERT_TRUE(keychain.createRandomKey(parameters));
  EXPECT_TRUE(find(keyQuery("n", kSecAttrKeyClassPrivate))[0].attributes->is("note", "private half"));
  EXPECT_FALSE(find(keyQuery("n", kSecAttrKeyClassPublic))[0].attributes->contains("note"));
}

// Two pairs under one handle: every single lookup takes the newest pair, so a signature made
// with the private key found verifies with the public key found; one deletion removes all four.
TEST_F(KeychainTest, LookupsOfADuplicatedHandleTakeTheNewestPair) {
  auto first = keychain.createRandomKey(keyParameters("dup"));
  auto second = keychain.createRandomKey(keyParameters("dup"));
  ASSERT_TRUE(first && second);
  // Two pairs of two halves make four items; creating a second pair under a used label is not a
  // duplicate error.
  EXPECT_EQ(find(keyQuery("dup", std::nullopt, kSecMatchLimitAll)).size(), 4u);
  // The lookups are repeated to show that the choice stays the same from call to call. Mixing
  // halves of the two pairs would make the signature check fail.
  for (int i = 0; i < 3; ++i) {
    const auto priv = find(keyQuery("dup", kSecAttrKeyClassPrivate));
    const auto pub = find(keyQuery("dup", kSecAttrKeyClassPublic));
    EXPECT_EQ(crypto::publicPoint(*pub[0].ref), crypto::publicPoint(*second));
    const Bytes digest = testsupport::sha256("m");
    EXPECT_TRUE(testsupport::opensslVerifies(crypto::publicPoint(*pub[0].ref), digest, *crypto::signDigest(*priv[0].ref, digest)));
  }
  EXPECT_EQ(keychain.remove(keyQuery("dup", std::nullopt, kSecMatchLimitAll)), errSecSuccess);
  find(keyQuery("dup", std::nullopt, kSecMatchLimitAll), errSecItemNotFound);
}

TEST_F(KeychainTest, HandlesAreStoredByteForByte) {
  // The last label holds a byte that is invalid in UTF-8 and an embedded NUL. Its explicit length
  // of 3 is needed, since a plain literal would end at the NUL and leave one byte.
  for (const std::string& label : {std::string(), std::string("Zoë ✓"), std::string("\xff\x00z", 3)}) {
    ASSERT_TRUE(keychain.createRandomKey(keyParameters(label)));
    const auto found = find(keyQuery(label, kSecAttrKeyClassPublic));
    EXPECT_TRUE(found[0].attributes->is(kSecAttrLabel, label));
    EXPECT_EQ(*found[0].attributes->get<Bytes>(kSecAttrApplicationTag), bytesOf(label));
  }
  // Six halves are stored by now, two per label, so a count of 2 shows that this label is matched
  // as a value and does not select everything.
  EXPECT_EQ(find(keyQuery("", std::nullopt, kSecMatchLimitAll)).size(), 2u);
}

TEST_F(KeychainTest, UnsupportedKeyParametersAreRefused) {
  Dictionary parameters = keyParameters("x");
  // Everything else stays valid, so the size of 384 alone causes the refusal.
  parameters.set(kSecAttrKeySizeInBits, std::int64_t{384});
  auto key = keychain.createRandomKey(parameters);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().code, errSecParam);
}

TEST(SecureEnclaveToken, TheEnclaveDecidesWhetherATokenKeyIsMade) {
  testsupport::TempFolder temp;
  Dictionary parameters = keyParameters("se");
  parameters.set(kSecAttrTokenID, std::string(kSecAttrTokenIDSecureEnclave));

  auto absentKey = Keychain(temp.path()).createRandomKey(parameters);  // the Linux default
  ASSERT_FALSE(absentKey);
  EXPECT_EQ(absentKey.error().code, -4);

  auto failing = FakeSecureEnclave::failing(Error{-25293, "not allowed"});
  // The enclave's own code and description must come through unchanged, so a caller can tell why
  // the key was refused.
  auto failedKey = Keychain(temp.path(), failing).createRandomKey(parameters);
  ASSERT_FALSE(failedKey);
  EXPECT_EQ(failedKey.error().code, -25293);
  EXPECT_EQ(failedKey.error().description, "not allowed");

  // All three keychains share one folder. Had a refused attempt stored anything, the count below
  // would exceed 2.
  Keychain present(temp.path(), FakeSecureEnclave::present());
  ASSERT_TRUE(present.createRandomKey(parameters));
  std::vector<ItemResult> all;
  ASSERT_EQ(present.copyMatching(keyQuery("se", std::nullopt, kSecMatchLimitAll), &all), errSecSuccess);
  ASSERT_EQ(all.size(), 2u);  // only the admitted pair was stored
  for (const auto& item : all) EXPECT_TRUE(item.attributes->is(kSecAttrTokenID, kSecAttrTokenIDSecureEnclave));
}

// The label is the first name given, else the mail address, else absent. Serials are compared as
// DER integer content: 0x80 has its top bit set and gains a leading zero byte to stay positive,
// giving 00 80, while 0x7f and 01 00 stay as they are.
TEST_F(KeychainTest, CertificatesGetTheirAttributesFromTheCertificate) {
  struct Case {
    testsupport::CertificateTemplate tmpl;
    Bytes serialContent;
    std::optional<std::string> label;
  } cases[] = {
      {{{0x7f}, "Alice", std::nullopt}, {0x7f}, "Alice"},
      {{{0x80}, "Bob", "bob@example.com"}, {0x00, 0x80}, "Bob"},
      {{{0x01, 0x00}, std::nullopt, "carol@example.com"}, {0x01, 0x00}, "carol@example.com"},
      {{{0x05}, std::nullopt, std::nullopt}, {0x05}, std::nullopt},
  };
  // Each case has its own serial, so the certificates can pile up in one keychain and each query
  // still finds exactly one.
  for (const auto& c : cases) {
    const Bytes der = testsupport::makeCertificate(c.tmpl);
    ASSERT_EQ(keychain.add(certItem(der)), errSecSuccess);
    Dictionary query = certQuery(c.serialContent);
    query.set(kSecReturnAttributes, true);
    const auto found = find(query);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(*found[0].data, der);
    // A null pointer means the attribute is absent, which the last case expects; it is kept apart
    // from a label that is present but empty.
    const auto* label = found[0].attributes->get<std::string>(kSecAttrLabel);
    EXPECT_EQ(label ? std::optional(*label) : std::nullopt, c.label);
  }
}

TEST_F(KeychainTest, CertificatesAreOneItemPerIssuerAndSerial) {
  const Bytes der = testsupport::makeCertificate({{0x42}, "one", std::nullopt, "Issuer A"});
  EXPECT_EQ(keychain.add(certItem(der)), errSecSuccess);
  EXPECT_EQ(keychain.add(certItem(der)), errSecDuplicateItem);
  // Another certificate of the same issuer and serial is a duplicate too.
  EXPECT_EQ(keychain.add(certItem(testsupport::makeCertificate({{0x42}, "two", std::nullopt, "Issuer A"}))), errSecDuplicateItem);
  EXPECT_EQ(keychain.add(certItem(testsupport::makeCertificate({{0x42}, "three", std::nullopt, "Issuer B"}))), errSecSuccess);
  // Certificates "one" and "three" remain, one for each issuer. The removal below uses the same
  // query and takes both.
  EXPECT_EQ(find(certQuery({0x42})).size(), 2u);
  EXPECT_EQ(keychain.remove(certQuery({0x42})), errSecSuccess);
  find(certQuery({0x42}), errSecItemNotFound);
  EXPECT_EQ(keychain.remove(certQuery({0x42})), errSecItemNotFound);
  // Bytes that are not a certificate.
  EXPECT_EQ(keychain.add({{std::string(kSecClass), std::string(kSecClassCertificate)}, {std::string(kSecValueData), Bytes{1, 2}}}),
            errSecDecode);
}

TEST_F(KeychainTest, LeftoversOfACrashedWriterAreHarmless) {
  ASSERT_TRUE(keychain.createRandomKey(keyParameters("kept")));
  // A temporary file from a writer that died, and a torn file that is not a whole record.
  std::ofstream(folder / ".tmp-deadbeef") << "{\"version\":1,\"seq";
  // The stream is a temporary that closes at the end of the statement, so the partial text is on
  // disk before the lookup. The name has the form of a real item, so its content must give it
  // away.
  std::ofstream(folder / "00000000000000ff-torn.item") << "{\"version\":1,\"seq";
  EXPECT_EQ(find(keyQuery("kept", std::nullopt, kSecMatchLimitAll)).size(), 2u);
  // The next process that writes removes what the dead writer left.
  Keychain next(folder);
  ASSERT_TRUE(next.createRandomKey(keyParameters("next")));
  EXPECT_FALSE(fs::exists(folder / ".tmp-deadbeef"));
  EXPECT_TRUE(fs::exists(folder / "00000000000000ff-torn.item"));  // never deleted: not ours to judge
  // The new pair still sorts after the old one.
  EXPECT_EQ(find(keyQuery("next", kSecAttrKeyClassPublic)).size(), 1u);
}

// A path occupied by a regular file differs from a missing folder: it gives an I/O error, not an
// empty store.
TEST(KeychainErrors, AStoreThatIsNotAFolderReportsAnIoError) {
  testsupport::TempFolder temp;
  fs::create_directories(temp.path());
  std::ofstream(temp.path() / "file") << "x";
  Keychain keychain(temp.path() / "file");
  std::vector<ItemResult> result;
  EXPECT_EQ(keychain.copyMatching(keyQuery("a", std::nullopt), &result), errSecIO);
  auto key = keychain.createRandomKey(keyParameters("a"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().code, errSecIO);
  // A query without a class is rejected as a bad parameter even here, so the query is checked
  // before the store's state is reported.
  EXPECT_EQ(keychain.copyMatching(Dictionary{}, &result), errSecParam);
}

TEST(KeychainLocation, EnvironmentChoosesTheFolder) {
  const char* saved[] = {std::getenv("CORVANE_KEYCHAIN_DIR"), std::getenv("XDG_DATA_HOME"), std::getenv("HOME")};
  // The texts are copied before the first `setenv`, which may invalidate the pointers from
  // `getenv`. Later those pointers serve just to tell a set variable from an unset one.
  const std::string savedCopies[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "", saved[2] ? saved[2] : ""};
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("CORVANE_KEYCHAIN_DIR");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(Keychain::defaultFolder(), "/home/u/.local/share/corvane/keychain");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // A relative `XDG_DATA_HOME` is treated as unset, so the folder falls back to the one under
  // `HOME`.
  EXPECT_EQ(Keychain::defaultFolder(), "/home/u/.local/share/corvane/keychain");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(Keychain::defaultFolder(), "/data/corvane/keychain");
  ::setenv("CORVANE_KEYCHAIN_DIR", "/tmp/k", 1);
  EXPECT_EQ(Keychain::defaultFolder(), "/tmp/k");
  const char* names[] = {"CORVANE_KEYCHAIN_DIR", "XDG_DATA_HOME", "HOME"};
  // The environment is shared by the whole process, so it is put back for later tests. The checks
  // above use `EXPECT`, which lets this line run even after one fails. `names` must keep the order
  // of `saved`.
  for (int i = 0; i < 3; ++i) saved[i] ? ::setenv(names[i], savedCopies[i].c_str(), 1) : ::unsetenv(names[i]);
}

}  // namespace
}  // namespace platform::security
