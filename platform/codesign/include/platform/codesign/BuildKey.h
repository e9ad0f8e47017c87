// The public half of the key the build signs with (PEM), embedded at build time. Programs that
// check signatures trust this key and no other; there is no run-time override.
#pragma once

#include <string_view>

namespace platform::codesign {

std::string_view buildPublicKeyPem();

}  // namespace platform::codesign
