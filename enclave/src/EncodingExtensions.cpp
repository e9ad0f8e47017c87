/*
 * Converts between bytes and their hex or Base64 text. The two readers differ in strictness: the
 * hex one skips whatever is not a digit and fails only when it finds none, while the Base64 one
 * gives up at the first character out of place. Both Base64 directions rest on one alphabet, from
 * which the decoding table is built, so the two cannot drift apart.
 */
#include "enclave/EncodingExtensions.h"

#include <array>

namespace enclave {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character's byte value to its six bits, or to -1 outside the alphabet. '=' is outside
// too, so misplaced padding fails the same test as a stray character.
constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

}  // namespace

std::optional<Bytes> fromHex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    const int high = hexValue(text[i]);
    if (high < 0) {
      ++i;
      continue;
    }
    // A digit without a digit right after it becomes a byte of its own: "abc" gives ab 0c.
    const int low = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    if (low < 0) {
      out.push_back(static_cast<std::uint8_t>(high));
      i += 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | low));
      i += 2;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<Bytes> fromBase64(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding may end only the last group: "xx==" or "xxx=".
    const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 3] == '=' && text[i + 2] == '=') : 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // A padded position adds six zero bits so that the earlier ones keep their places: "Zg=="
      // makes the group 0x660000, of which only the top byte, 0x66, is written.
      if (j >= 4 - padding) {
        group <<= 6;
        continue;
      }
      const int value = kDecode[static_cast<unsigned char>(text[i + j])];
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::string toBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    out.push_back(kAlphabet[group >> 18 & 63]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    out.push_back(n > 1 ? kAlphabet[group >> 6 & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[group & 63] : '=');
  }
  return out;
}

}  // namespace enclave
