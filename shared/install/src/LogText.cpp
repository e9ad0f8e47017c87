#include "shared/install/LogText.h"

#include <fmt/format.h>

#include <cstdint>

namespace shared {
namespace {

// The length of the well-formed UTF-8 sequence at the front of `text` and its code point, or 0
// when it is not one (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF).
std::size_t decodeUtf8(std::string_view text, char32_t& point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t smallest = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    point = lead & 0x1f;
    smallest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    point = lead & 0x0f;
    smallest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    point = lead & 0x07;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3f);
  }
  if (point < smallest || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
  return length;
}

// Characters that print nothing yet change what a reader sees: the C1 controls, line and
// paragraph separators, and the marks that reorder text.
bool invisible(char32_t point) {
  return (point >= 0x80 && point <= 0x9f) || point == 0x200e || point == 0x200f || (point >= 0x2028 && point <= 0x202e) ||
         (point >= 0x2066 && point <= 0x2069) || point == 0xfeff;
}

}  // namespace

std::string logText(std::string_view text, std::size_t limit) {
  std::string shown;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::string piece;
    std::size_t taken = 1;
    char32_t point = 0;
    if (c == '\\') {
      piece = "\\\\";
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      piece = fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      piece = static_cast<char>(c);
    } else if ((taken = decodeUtf8(text.substr(at), point)) == 0) {
      taken = 1;
      piece = fmt::format("\\x{:02x}", c);
    } else if (invisible(point)) {
      piece = fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(point));
    } else {
      piece.assign(text.substr(at, taken));
    }
    if (shown.size() + piece.size() > limit) break;
    shown += piece;
    at += taken;
  }
  if (at < text.size()) shown += fmt::format("... ({} bytes)", text.size());
  return shown;
}

}  // namespace shared
