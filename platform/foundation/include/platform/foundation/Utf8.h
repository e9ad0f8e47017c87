#pragma once

#include <string>
#include <string_view>

namespace platform::foundation {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool isValidUtf8(std::string_view bytes) noexcept;

// Returns `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement for each
// maximal ill-formed subpart (the usual "substitution of maximal subparts" practice). Well-formed
// input comes back unchanged.
std::string toValidUtf8(std::string_view bytes);

}  // namespace platform::foundation
