// Parsing, ordering and validating version texts. Only the standard library: the fuzz target
// builds this file on its own.
#include <array>
#include <charconv>
#include <vector>

#include "app/services/Version.h"

namespace app::services {
namespace {

std::optional<std::int64_t> parsePiece(std::string_view piece) {
  // std::from_chars takes a "-" but no "+": drop a leading "+" first, and allow no second sign.
  std::size_t digitsFrom = 0;
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
  } else if (!piece.empty() && piece.front() == '-') {
    digitsFrom = 1;
  }
  if (piece.size() == digitsFrom) return std::nullopt;
  for (std::size_t i = digitsFrom; i < piece.size(); ++i) {
    if (piece[i] < '0' || piece[i] > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;  // overflow
  return value;
}

// The length in bytes of the UTF-8 character that starts with `lead`; 1 for a stray byte, so
// every byte belongs to exactly one character.
std::size_t characterLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

std::optional<Version::VersionInfo> Version::parse(std::string_view text) {
  std::array<std::int64_t, 4> values{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = text.substr(start, end - start);
    if (!piece.empty()) {
      if (count == values.size()) return std::nullopt;
      const auto value = parsePiece(piece);
      if (!value) return std::nullopt;
      values[count++] = *value;
    }
    start = end + 1;
  }
  if (count != values.size()) return std::nullopt;
  return VersionInfo{values[0], values[1], values[2], values[3]};
}

int Version::compare(std::string_view a, std::string_view b) {
  const auto first = parse(a);
  const auto second = parse(b);
  if (!first || !second) return 0;
  const std::array<std::int64_t, 4> x{first->major, first->minor, first->patch, first->build};
  const std::array<std::int64_t, 4> y{second->major, second->minor, second->patch, second->build};
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

bool Version::isValid(std::string_view text) {
  // The pattern is digits+ any digits+ any digits+, where "any" is one character (not one byte).
  std::vector<bool> digit;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = characterLength(text, at);
    digit.push_back(length == 1 && text[at] >= '0' && text[at] <= '9');
    at += length;
  }
  const std::size_t n = digit.size();
  if (n < 5) return false;
  // run[i]: how many digits follow from character i on.
  std::vector<std::size_t> run(n + 1, 0);
  for (std::size_t i = n; i-- > 0;) run[i] = digit[i] ? run[i + 1] + 1 : 0;
  const std::size_t trailing = [&] {
    std::size_t count = 0;
    while (count < n && digit[n - 1 - count]) ++count;
    return count;
  }();
  // i: the first "any" character; j: the second. Digits fill [0, i), (i, j) and (j, n), each at
  // least one.
  for (std::size_t i = 1; i <= run[0] && i + 3 < n; ++i) {
    const std::size_t lowJ = std::max(i + 2, n - std::min(trailing, n - 1) - 1);
    const std::size_t highJ = std::min(i + 1 + run[i + 1], n - 2);
    if (lowJ <= highJ) return true;
  }
  return false;
}

}  // namespace app::services
