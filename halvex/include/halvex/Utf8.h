#pragma once

#include <string>
#include <string_view>

namespace halvex {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool IsValidUtf8(std::string_view bytes) noexcept;

// Returns `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement for each
// maximal ill-formed subpart (the usual "substitution of maximal subparts" practice). Well-formed
// input comes back unchanged. Every text that enters a posture message or document from a file or
// a tool goes through this.
std::string ToValidUtf8(std::string_view bytes);

}  // namespace halvex
