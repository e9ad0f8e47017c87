// A Secure Enclave for tests: present (keys are made in software but carry the enclave token),
// absent (creation fails with -4, as on Linux) or failing with any other error.
#pragma once

#include "platform/security/Keychain.h"

namespace platform::security {

class FakeSecureEnclave final : public SecureEnclave {
 public:
  static std::shared_ptr<FakeSecureEnclave> present() { return std::make_shared<FakeSecureEnclave>(false, Error{}); }
  static std::shared_ptr<FakeSecureEnclave> absent() {
    return failing(Error{errSecUnimplemented, "This system has no Secure Enclave."});
  }
  static std::shared_ptr<FakeSecureEnclave> failing(Error error) {
    return std::make_shared<FakeSecureEnclave>(true, std::move(error));
  }

  FakeSecureEnclave(bool fails, Error error) : fails_(fails), error_(std::move(error)) {}

  std::expected<void, Error> admitKey() override {
    ++requests_;
    if (fails_) return std::unexpected(error_);
    return {};
  }
  int requests() const { return requests_; }

 private:
  bool fails_;
  Error error_;
  int requests_ = 0;
};

}  // namespace platform::security
