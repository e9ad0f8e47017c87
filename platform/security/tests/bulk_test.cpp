// Many keys looked up at once from one pass over the store's index: each label gets the answer a
// lookup of its own would give (there, missing, in a file the store does not trust, removed behind
// the index's back), without a file being read; and every key of a store is listed from one pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "platform/security/Keychain.h"
#include "support/TestSupport.h"

namespace platform::security {
namespace {

namespace fs = std::filesystem;

Dictionary storeKeyParameters(const std::string& label, const std::string& store) {
  return {{std::string(kSecAttrKeyType), std::string(kSecAttrKeyTypeECSECPrimeRandom)},
          {std::string(kSecAttrKeySizeInBits), std::int64_t{256}},
          {std::string(kSecAttrIsPermanent), true},
          {std::string(kSecAttrLabel), label},
          {std::string(kSecAttrApplicationTag), bytesOf(label)},
          {std::string(kCorvaneAttrStoreId), store}};
}

// The record file whose name starts with the sequence number.
fs::path numberedFile(const fs::path& folder, int sequence) {
  char prefix[20];
  std::snprintf(prefix, sizeof prefix, "%016x-", sequence);
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix)) return entry.path();
  return {};
}

const Dictionary kAnyKey{{std::string(kSecClass), std::string(kSecClassKey)}};

TEST(KeychainBulk, EachLabelIsAnsweredAsItsOwnLookupWouldBe) {
  testsupport::TempFolder temp;
  const fs::path folder = temp.path() / "keychain";
  {
    Keychain writer(folder);
    // Numbered 1 to 7 in this order.
    for (const auto& [label, store] : std::vector<std::pair<std::string, std::string>>{
             {"a", "s1"}, {"b", "s1"}, {"open", "s1"}, {"vanished", "s1"}, {"twice", "s1"}, {"twice", "s1"}, {"c", "s2"}})
      ASSERT_TRUE(writer.createRandomKey(storeKeyParameters(label, store)));
  }
  ASSERT_EQ(::chmod(numberedFile(folder, 3).c_str(), 0644), 0);
  fs::remove(numberedFile(folder, 4));  // as a writer that does not keep the index removes it

  Keychain fresh(folder);
  const std::vector<std::string> labels{"a", "absent", "open", "vanished", "twice", "c", "a"};
  auto missing = fresh.locateEach(kAnyKey, labels);
  ASSERT_TRUE(missing);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    Dictionary one = kAnyKey;
    one.set(kSecAttrLabel, labels[i]);
    const auto alone = fresh.locate(one);
    ASSERT_EQ(missing->contains(i), !alone);
    if (!alone) {
      EXPECT_EQ(missing->at(i).code, alone.error().code);
      EXPECT_EQ(missing->at(i).localizedDescription(), alone.error().localizedDescription());
    }
  }
  EXPECT_EQ(missing->size(), 3u);
  EXPECT_NE(missing->at(2).localizedDescription().find("is open to others"), std::string::npos);

  // What the query names besides the label narrows every label.
  Dictionary ofStore = kAnyKey;
  ofStore.set(kCorvaneAttrStoreId, std::string("s1"));
  auto inStore = fresh.locateEach(ofStore, {"a", "c", "twice"});
  ASSERT_TRUE(inStore);
  EXPECT_EQ(inStore->size(), 1u);
  EXPECT_TRUE(inStore->contains(1));
  EXPECT_EQ(fresh.locateEach({}, {"a"}).error().code, errSecParam);

  // Every key of a store, in creation order, once each.
  auto labelsOfStore = fresh.keyLabels({{std::string(kCorvaneAttrStoreId), std::string("s1")}});
  ASSERT_TRUE(labelsOfStore);
  EXPECT_EQ(*labelsOfStore, (std::vector<std::string>{"a", "b", "open", "twice"}));
  EXPECT_EQ(fresh.fileReads(), 0u);
}

}  // namespace
}  // namespace platform::security
