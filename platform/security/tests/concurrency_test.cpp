// Threads of one process sharing a keychain: creating pairs, finding them and signing with
// them at the same time, through the shared record and key caches and per-key signing state.
#include <gtest/gtest.h>

#include <thread>

#include "platform/security/Crypto.h"
#include "platform/security/Keychain.h"
#include "support/TestSupport.h"

namespace platform::security {
namespace {

Dictionary pairParameters(const std::string& label) {
  return {{std::string(kSecAttrKeyType), std::string(kSecAttrKeyTypeECSECPrimeRandom)},
          {std::string(kSecAttrKeySizeInBits), std::int64_t{256}},
          {std::string(kSecAttrIsPermanent), true},
          {std::string(kSecAttrLabel), label},
          {std::string(kSecAttrApplicationTag), bytesOf(label)}};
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

}  // namespace
}  // namespace platform::security
