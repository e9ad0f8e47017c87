// The key store's index: a keychain opened afresh (as a new process does) reads the index and the
// one record a lookup needs; every keychain on the folder sees what another one added or removed;
// a folder written before the index existed is indexed once, and records a writer that does not
// keep the index adds later are found; pairs made twice for one handle stay two and keep their
// order.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// The record file in `folder` whose name starts with the sequence number.
fs::path recordNumbered(const fs::path& folder, int sequence) {
  char prefix[20];
  std::snprintf(prefix, sizeof prefix, "%016x-", sequence);
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix)) return entry.path();
  return {};
}

TEST_F(KeyIndexTest, RecordsAWriterWithoutTheIndexChangedAreSeenByTheIndex) {
  Keychain writer(folder);
  ASSERT_TRUE(writer.createRandomKey(pairParameters("a")));
  ASSERT_TRUE(writer.createRandomKey(pairParameters("gone")));
  Keychain reader(folder);
  ASSERT_FALSE(pointOf(reader, "a").empty());

  // A record numbered 3, made in another folder, comes in as an older version writes one: under
  // the folder's lock, the index untouched; and that version removes "gone".
  const fs::path other = temp.path() / "other";
  Bytes late;
  {
    Keychain elsewhere(other);
    ASSERT_TRUE(elsewhere.createRandomKey(pairParameters("x")));
    ASSERT_TRUE(elsewhere.createRandomKey(pairParameters("y")));
    auto key = elsewhere.createRandomKey(pairParameters("late"));
    ASSERT_TRUE(key);
    late = crypto::publicPoint(*key);
  }
  {
    const int lock = ::open((folder / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const fs::path record = recordNumbered(other, 3);
    fs::copy_file(record, folder / record.filename());
    fs::remove(recordNumbered(folder, 2));
    ::close(lock);
  }

  EXPECT_EQ(pointOf(reader, "late"), late);  // a keychain that had read the index before
  Keychain fresh(folder);
  EXPECT_EQ(pointOf(fresh, "late"), late);
  EXPECT_FALSE(fresh.find(query("gone")));
  auto next = writer.createRandomKey(pairParameters("next"));  // numbered after the newcomer
  ASSERT_TRUE(next);
  EXPECT_FALSE(recordNumbered(folder, 4).empty());

  // Nothing changed since: a new keychain reads the index and its records only, and writes nothing.
  const auto indexSize = fs::file_size(folder / ".index");
  Keychain again(folder);
  EXPECT_EQ(pointOf(again, "late"), late);
  EXPECT_EQ(pointOf(again, "next"), crypto::publicPoint(*next));
  EXPECT_EQ(again.fileReads(), 2u);
  EXPECT_EQ(fs::file_size(folder / ".index"), indexSize);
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
