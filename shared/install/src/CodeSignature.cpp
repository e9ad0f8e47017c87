/*
 * Checks the code at a path against a public key and yields its manifest, or nothing on failure.
 * Both yes-or-no forms end in verifiedManifest(), which does the work and logs the reason for a
 * refusal; the shorter one fills in the build's public key.
 */
#include "shared/install/CodeSignature.h"

#include <sys/stat.h>

#include <utility>

#include "platform/codesign/BuildKey.h"
#include "platform/codesign/CodeSign.h"
#include "VerifiedManifest.h"
#include "shared/install/LogText.h"

namespace shared {

bool verifyCodeSignature(const std::string& path, std::optional<std::string_view> expectedIdentifier,
                         const InstallLog& log) {
  return verifyCodeSignature(path, expectedIdentifier, log, platform::codesign::buildPublicKeyPem());
}

bool verifyCodeSignature(const std::string& path, std::optional<std::string_view> expectedIdentifier,
                         const InstallLog& log, std::string_view trustedPublicKeyPem) {
  return verifiedManifest(path, expectedIdentifier, log, trustedPublicKeyPem).has_value();
}

std::optional<platform::codesign::Manifest> verifiedManifest(const std::string& path,
                                                             std::optional<std::string_view> expectedIdentifier,
                                                             const InstallLog& log, std::string_view trustedPublicKeyPem,
                                                             const std::string& shown) {
  auto write = [&log](InstallLogType type, const std::string& text) {
    // An empty log is allowed: the checks run the same, silently.
    if (log) log(type, text);
  };
  // `shown` replaces the path in this line only; the checks below use `path`.
  write(InstallLogType::standard, "Verifying code signature: " + logText(shown.empty() ? path : shown));

  // The code itself must be there before there is anything to check.
  struct stat st {};
  // stat() follows links, so a dangling link counts as missing. Coming before the key is parsed, a
  // missing path is reported as such even when the key is bad too.
  if (::stat(path.c_str(), &st) != 0) {
    write(InstallLogType::error, "Failed to create static security code");
    return std::nullopt;
  }

  auto key = platform::codesign::Key::fromPem(trustedPublicKeyPem);
  if (!key) {
    write(InstallLogType::error, "Failed to create requirement");
    return std::nullopt;
  }

  auto checked = platform::codesign::verifyPath(path, *key, expectedIdentifier);
  if (!checked) {
    // Unreadable code gets the same message as a missing path; every other error code is logged as
    // a failed validation.
    write(InstallLogType::error, checked.error().code == platform::codesign::Error::Code::unreadable
                                     ? "Failed to create static security code"
                                     : "Failed to validate signature");
    return std::nullopt;
  }
  return std::move(*checked);
}

}  // namespace shared
