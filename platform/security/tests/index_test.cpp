// The key store's index: a keychain opened afresh (as a new process does) reads the index and the
// one record a lookup needs; every keychain on the folder sees what another one added or removed;
// a folder written before the index existed is indexed once; pairs made twice for one handle stay
// two and keep their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/security/Crypto.h"
#include "platform/security/Keychain.h"
#include "support/TestSupport.h"

namespace platform::security {
namespace {

namespace fs = std::filesystem;

Dictionary pairParameters(const std::string& label, std::optional<std::string> store = std::nullopt) {
  Dictionary parameters{{std::string(kSecAttrKeyType), std::string(kSecAttrKeyTypeECSECPrimeRandom)},
                        {std::string(kSecAttrKeySizeInBits), std::int64_t{256}},
                        {std::string(kSecAttrIsPermanent), true},
                        {std::string(kSecAttrLabel), label},
                        {std::string(kSecAttrApplicationTag), bytesOf(label)}};
  if (store) parameters.set(kCorvaneAttrStoreId, *store);
  return parameters;
}

Dictionary query(const std::string& label, std::string_view limit = kSecMatchLimitOne) {
  return {{std::string(kSecClass), std::string(kSecClassKey)},
          {std::string(kSecAttrLabel), label},
          {std::string(kSecAttrApplicationTag), bytesOf(label)},
          {std::string(kSecAttrKeyClass), std::string(kSecAttrKeyClassPublic)},
          {std::string(kSecReturnRef), true},
          {std::string(kSecMatchLimit), std::string(limit)}};
}

Bytes pointOf(Keychain& keychain, const std::string& label) {
  auto found = keychain.find(query(label));
  return found ? crypto::publicPoint(*found->at(0).ref) : Bytes{};
}

class KeyIndexTest : public ::testing::Test {
 protected:
  testsupport::TempFolder temp;
  fs::path folder = temp.path() / "keychain";
};

TEST_F(KeyIndexTest, AFreshKeychainReadsOnlyTheRecordItNeeds) {
  Keychain writer(folder);
  std::vector<Bytes> points;
  for (int i = 0; i < 20; ++i) {
    auto key = writer.createRandomKey(pairParameters("k" + std::to_string(i)));
    ASSERT_TRUE(key);
    points.push_back(crypto::publicPoint(*key));
  }
  Keychain fresh(folder);
  EXPECT_EQ(pointOf(fresh, "k17"), points[17]);
  EXPECT_EQ(fresh.fileReads(), 1u);
  EXPECT_FALSE(fresh.find(query("absent")));
  EXPECT_EQ(fresh.fileReads(), 1u);

  // Changes made through one keychain are seen by the other, which reads only what is new.
  ASSERT_EQ(writer.remove({{std::string(kSecClass), std::string(kSecClassKey)}, {std::string(kSecAttrLabel), std::string("k17")}}),
            errSecSuccess);
  auto added = writer.createRandomKey(pairParameters("late"));
  ASSERT_TRUE(added);
  EXPECT_EQ(fresh.find(query("k17")).error().code, errSecItemNotFound);
  EXPECT_EQ(pointOf(fresh, "late"), crypto::publicPoint(*added));
  EXPECT_EQ(fresh.fileReads(), 2u);
}

TEST_F(KeyIndexTest, LocatingAKeyReadsNoFile) {
  Keychain writer(folder);
  ASSERT_TRUE(writer.createRandomKey(pairParameters("here")));
  Keychain fresh(folder);
  auto named = [](const std::string& label) {
    return Dictionary{{std::string(kSecClass), std::string(kSecClassKey)}, {std::string(kSecAttrLabel), label}};
  };
  EXPECT_TRUE(fresh.locate(named("here")));
  auto absent = fresh.locate(named("absent"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, errSecItemNotFound);
  EXPECT_EQ(fresh.fileReads(), 0u);
}

TEST_F(KeyIndexTest, ASecondPairUnderOneHandleIsKeptInCreationOrder) {
  Keychain writer(folder);
  auto first = writer.createRandomKey(pairParameters("twice"));
  auto second = writer.createRandomKey(pairParameters("twice"));
  ASSERT_TRUE(first && second);
  Keychain fresh(folder);
  auto all = fresh.find(query("twice", kSecMatchLimitAll));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(crypto::publicPoint(*all->at(0).ref), crypto::publicPoint(*first));
  EXPECT_EQ(crypto::publicPoint(*all->at(1).ref), crypto::publicPoint(*second));
  EXPECT_EQ(pointOf(fresh, "twice"), crypto::publicPoint(*second));  // a single lookup takes the newest
}

TEST_F(KeyIndexTest, AFolderWithoutAnIndexIsIndexedOnceOnFirstUse) {
  Bytes kept;
  {
    Keychain writer(folder);
    ASSERT_TRUE(writer.createRandomKey(pairParameters("a", "store-1")));
    auto key = writer.createRandomKey(pairParameters("b", "store-2"));
    ASSERT_TRUE(key);
    kept = crypto::publicPoint(*key);
  }
  // As an older version left it: records only.
  fs::remove(folder / ".index");
  Keychain reader(folder);
  EXPECT_EQ(pointOf(reader, "b"), kept);
  EXPECT_TRUE(fs::exists(folder / ".index"));
  // Keys are found by their store too.
  auto ofStore = reader.find({{std::string(kSecClass), std::string(kSecClassKey)},
                              {std::string(kCorvaneAttrStoreId), std::string("store-1")},
                              {std::string(kSecReturnAttributes), true},
                              {std::string(kSecMatchLimit), std::string(kSecMatchLimitAll)}});
  ASSERT_TRUE(ofStore);
  ASSERT_EQ(ofStore->size(), 2u);  // both halves of "a"
  EXPECT_TRUE(ofStore->at(0).attributes->is(kSecAttrLabel, "a"));
}

TEST_F(KeyIndexTest, AnIndexOfMostlyRemovedRecordsIsWrittenAfresh) {
  Keychain keychain(folder);
  ASSERT_TRUE(keychain.createRandomKey(pairParameters("stays")));
  const Dictionary gone{{std::string(kSecClass), std::string(kSecClassKey)}, {std::string(kSecAttrLabel), std::string("gone")}};
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(keychain.createRandomKey(pairParameters("gone")));
    ASSERT_EQ(keychain.remove(gone), errSecSuccess);
  }
  // 180 lines were written; what is left is far fewer.
  std::ifstream index(folder / ".index");
  EXPECT_LT(std::count(std::istreambuf_iterator<char>(index), std::istreambuf_iterator<char>(), '\n'), 100);
  Keychain fresh(folder);
  EXPECT_FALSE(pointOf(fresh, "stays").empty());
  EXPECT_FALSE(fresh.find(query("gone")));
}

}  // namespace
}  // namespace platform::security
