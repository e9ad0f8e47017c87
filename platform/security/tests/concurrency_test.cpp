// Threads of one process sharing a keychain: creating pairs, finding them and signing with
// them at the same time, through the shared record and key caches and per-key signing state.
// And keychains of their own on one folder, as separate processes have: each keeps its own view
// of the folder's index while others append to it and write it afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

}  // namespace
}  // namespace platform::security
