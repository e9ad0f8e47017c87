#pragma once

#include <cstddef>
#include <string_view>

namespace halvex::detail {

// The length in bytes of the line break that starts at `i`, or 0. The breaks are the seven
// line-break characters: LF, VT, FF, CR (1 byte), NEL (2 bytes), LS and PS (3 bytes).
inline std::size_t lineBreakAt(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c >= 0x0A && c <= 0x0D) return 1;
  if (c == 0xC2 && i + 1 < text.size() && byte(i + 1) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
    return 3;
  }
  return 0;
}

// How many bytes of `text` come before its first line break (all of it when there is none).
inline std::size_t lineBreakFreeLength(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lineBreakAt(text, i) > 0) return i;
  }
  return text.size();
}

}  // namespace halvex::detail
