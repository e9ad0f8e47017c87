// A fresh keychain in a temporary folder for each test, with a chosen Secure Enclave.
#pragma once

#include <gtest/gtest.h>

#include "enclave/Enclave.h"
#include "platform/security/FakeSecureEnclave.h"
#include "platform/security/Keychain.h"
#include "support/TestSupport.h"

namespace enclave {

class EnclaveFixture : public ::testing::Test {
 protected:
  // Installs a new Keychain over the same folder, so a test can call this again to change the
  // enclave midway.
  void useEnclave(std::shared_ptr<platform::security::SecureEnclave> enclave) {
    platform::security::Keychain::setCurrent(std::make_shared<platform::security::Keychain>(temp.path(), std::move(enclave)));
  }
  void SetUp() override { useEnclave(platform::security::absentSecureEnclave()); }
  void TearDown() override { platform::security::Keychain::setCurrent(nullptr); }

  // A failed inventory is recorded as a test failure and returned as an empty text.
  static std::string inventory() {
    auto bytes = Enclave::takeInventory();
    EXPECT_TRUE(bytes) << bytes.error().text();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  // Destroyed after TearDown, so the current keychain is reset while this object still exists.
  testsupport::TempFolder temp;
};

}  // namespace enclave
