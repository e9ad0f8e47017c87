// The code-signature check the installer and the privileged helper make before they install or
// start anything.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shared {

// Log levels of the install pieces; the calling program maps them onto its own log.
enum class InstallLogType { standard, info, debug, error };
// Where the install pieces write their log lines (nothing is written when empty).
using InstallLog = std::function<void(InstallLogType, const std::string&)>;

// True when the bundle folder or lone program at `path` carries a signature made with the key the
// build embeds (or `trustedPublicKeyPem` when given), its identifier equals `expectedIdentifier`
// when one is given, and everything on disk matches the signed manifest, nested code included.
// Logs "Verifying code signature: <path>" first; on failure one of "Failed to create static
// security code" (the path or its signature cannot be read), "Failed to create requirement" (the
// key does not load) or "Failed to validate signature" (anything else, an unsigned bundle
// included), at the error level.
bool verifyCodeSignature(const std::string& path, std::optional<std::string_view> expectedIdentifier,
                         const InstallLog& log = {});
bool verifyCodeSignature(const std::string& path, std::optional<std::string_view> expectedIdentifier,
                         const InstallLog& log, std::string_view trustedPublicKeyPem);

}  // namespace shared
