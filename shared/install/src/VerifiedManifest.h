// The code-signature check with what it checked: the installer's copy is bounded by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/Manifest.h"
#include "shared/install/CodeSignature.h"

namespace shared {

// verifyCodeSignature with the key given, handing back the manifest that was verified: what the
// bundle held when it was checked (nothing when the check fails). The log names `shown` in place
// of `path` when it is given (a path through /proc/self/fd, say, for the path it stands for).
std::optional<platform::codesign::Manifest> verifiedManifest(const std::string& path,
                                                             std::optional<std::string_view> expectedIdentifier,
                                                             const InstallLog& log, std::string_view trustedPublicKeyPem,
                                                             const std::string& shown = {});

}  // namespace shared
