// Threads of one process sharing a keychain: creating pairs, finding them and signing with
// them at the same time, through the shared record and key caches and per-key signing state.
// And keychains of their own on one folder, as separate processes have: each keeps its own view
// of the folder's index while others append to it and write it afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "platform/security/Crypto.h"
#include "platform/security/Keychain.h"
#include "support/TestSupport.h"

namespace platform::security {
namespace {

Dictionary pairParameters(const std::string& label, const std::string& store = "") {
  Dictionary parameters{{std::string(kSecAttrKeyType), std::string(kSecAttrKeyTypeECSECPrimeRandom)},
                        {std::string(kSecAttrKeySizeInBits), std::int64_t{256}},
                        {std::string(kSecAttrIsPermanent), true},
                        {std::string(kSecAttrLabel), label},
                        {std::string(kSecAttrApplicationTag), bytesOf(label)}};
  if (!store.empty()) parameters.set(kCorvaneAttrStoreId, store);
  return parameters;
}

std::optional<Key> findKey(Keychain& keychain, const std::string& label, std::string_view keyClass) {
  std::vector<ItemResult> found;
  if (keychain.copyMatching({{std::string(kSecClass), std::string(kSecClassKey)},
                             {std::string(kSecAttrLabel), label},
                             {std::string(kSecAttrKeyClass), std::string(keyClass)},
                             {std::string(kSecReturnRef), true}},
                            &found) != errSecSuccess)
    return std::nullopt;
  return found.at(0).ref;
}

TEST(KeychainThreads, ConcurrentCreationLookupAndSigningAgree) {
  testsupport::TempFolder temp;
  Keychain keychain(temp.path());
  ASSERT_TRUE(keychain.createRandomKey(pairParameters("shared")));
  constexpr int kThreads = 4, kRounds = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Bytes digest = testsupport::sha256(std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        std::string own = std::to_string(t);
        own.append("-").append(std::to_string(i));
        if (!keychain.createRandomKey(pairParameters(own))) ++failures;
        for (const std::string& label : {own, std::string("shared")}) {
          auto priv = findKey(keychain, label, kSecAttrKeyClassPrivate);
          auto pub = findKey(keychain, label, kSecAttrKeyClassPublic);
          auto signature = priv ? crypto::signDigest(*priv, digest) : std::unexpected(Error{});
          if (!pub || !signature || !testsupport::opensslVerifies(crypto::publicPoint(*pub), digest, *signature)) ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<ItemResult> all;
  ASSERT_EQ(keychain.copyMatching({{std::string(kSecClass), std::string(kSecClassKey)},
                                   {std::string(kSecMatchLimit), std::string(kSecMatchLimitAll)}},
                                  &all),
            errSecSuccess);
  EXPECT_EQ(all.size(), 2u * (kThreads * kRounds + 1));
}

// Writers add and remove keys until the index is mostly stale and written afresh, several times;
// readers holding their own mapped index meanwhile always find the key that stays, never list more
// keys than can exist at once, and in the end list none of the removed ones.
TEST(KeychainFolder, ReadersKeepUpWithWritersAcrossIndexRewrites) {
  testsupport::TempFolder temp;
  ASSERT_TRUE(Keychain(temp.path()).createRandomKey(pairParameters("stays", "s")));
  constexpr int kWriters = 2, kReaders = 2, kRounds = 30;
  const Dictionary ofChurn{{std::string(kCorvaneAttrStoreId), std::string("w")}};
  std::atomic<int> writing{kWriters}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      Keychain writer(temp.path());
      for (int i = 0; i < kRounds; ++i) {
        const std::string label = "w" + std::to_string(t) + "-" + std::to_string(i);
        if (!writer.createRandomKey(pairParameters(label, "w"))) ++failures;
        if (writer.remove({{std::string(kSecClass), std::string(kSecClassKey)}, {std::string(kSecAttrLabel), label}}) !=
            errSecSuccess)
          ++failures;
      }
      --writing;
    });
  }
  std::vector<std::unique_ptr<Keychain>> readers;
  for (int r = 0; r < kReaders; ++r) readers.push_back(std::make_unique<Keychain>(temp.path()));
  for (auto& reader : readers) {
    threads.emplace_back([&, keychain = reader.get()] {
      do {
        if (!findKey(*keychain, "stays", kSecAttrKeyClassPrivate)) ++failures;
        auto churn = keychain->keyLabels(ofChurn);
        if (!churn || churn->size() > kWriters) ++failures;
      } while (writing.load() > 0);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  Keychain fresh(temp.path());
  for (Keychain* keychain : {readers.front().get(), &fresh}) {
    auto churn = keychain->keyLabels(ofChurn);
    ASSERT_TRUE(churn);
    EXPECT_EQ(*churn, std::vector<std::string>{});
  }
  // Written afresh along the way: far fewer lines than the 2 * 3 per round appended.
  std::ifstream index(temp.path() / ".index");
  EXPECT_LT(std::count(std::istreambuf_iterator<char>(index), std::istreambuf_iterator<char>(), '\n'), kWriters * kRounds);
}

// Hex of a text's bytes, as record files hold texts.
std::string hexOfText(std::string_view text) {
  std::string hex;
  for (unsigned char c : text) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Hundreds of keys located at once: the index is read in parts by several threads (long labels
// make it several megabytes), and each label still gets its own answer, a file's removal from the
// index in a later part than its lines included.
TEST(KeychainThreads, ManyKeysAreLocatedAtOnce) {
  testsupport::TempFolder temp;
  const std::string first = "bulk/0";
  {
    Keychain writer(temp.path());
    ASSERT_TRUE(writer.createRandomKey(pairParameters(first)));
  }
  // Copies of the one record under labels of their own, numbered after it, as an older writer
  // leaves them: indexed once by the first lookup.
  std::filesystem::path record;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
    if (entry.path().extension() == ".item") record = entry.path();
  std::ifstream in(record);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr int kKeys = 600;
  std::vector<std::string> labels{first};
  for (int i = 1; i < kKeys; ++i) {
    labels.push_back("bulk/" + std::to_string(i) + "/" + std::string(800, 'x'));
    std::string copy = text;
    for (auto at = copy.find(hexOfText(first)); at != std::string::npos; at = copy.find(hexOfText(first), at))
      copy.replace(at, hexOfText(first).size(), hexOfText(labels.back()));
    const auto sequence = copy.find("\"sequence\":");
    copy.replace(sequence, copy.find_first_of(",}", sequence) - sequence, "\"sequence\":" + std::to_string(i + 1));
    char name[64];
    std::snprintf(name, sizeof name, "%016x-%032x.item", i + 1, i);
    std::ofstream(temp.path() / name) << copy;
    std::filesystem::permissions(temp.path() / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::filesystem::remove(temp.path() / ".index");
  labels.push_back("absent");
  Keychain fresh(temp.path());
  ASSERT_TRUE(fresh.locate({{std::string(kSecClass), std::string(kSecClassKey)}, {std::string(kSecAttrLabel), first}}));
  // Made readable by others once indexed.
  char opened[64];
  std::snprintf(opened, sizeof opened, "%016x-%032x.item", 501, 500);
  std::filesystem::permissions(temp.path() / opened, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  // The second key's file dropped from the index as a writer drops it, the file left where it is.
  char dropped[64];
  std::snprintf(dropped, sizeof dropped, "%016x-%032x.item", 2, 1);
  std::ofstream(temp.path() / ".index", std::ios::app) << "-\t" << dropped << "\n";
  ASSERT_GT(std::filesystem::file_size(temp.path() / ".index"), std::size_t{3} << 20);

  auto missing = fresh.locateEach({{std::string(kSecClass), std::string(kSecClassKey)}}, labels);
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 3u);
  EXPECT_EQ(missing->at(1).code, errSecItemNotFound);
  EXPECT_NE(missing->at(500).localizedDescription().find("is open to others"), std::string::npos);
  EXPECT_EQ(missing->at(kKeys).code, errSecItemNotFound);
  EXPECT_FALSE(fresh.locate({{std::string(kSecClass), std::string(kSecClassKey)}, {std::string(kSecAttrLabel), labels[1]}}));
}

}  // namespace
}  // namespace platform::security
