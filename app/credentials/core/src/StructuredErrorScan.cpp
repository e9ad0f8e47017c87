/*
 * Finds the first line of a text that holds a marked, braced section and returns that section with
 * its markers. findStructuredError walks the text line by line, using lineBreakAt to measure each
 * break, so a match cannot span two lines. The result is a view into the caller's text and lives
 * only as long as that text.
 */
#include "app/credentials/core/StructuredErrorScan.h"

namespace app::credentials::core {
namespace {

constexpr std::string_view kOpener = "-->({";
constexpr std::string_view kCloser = "})<--";

// The length of the line break starting at text[i], or 0 when there is none there.
std::size_t lineBreakAt(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte >= 0x0A && byte <= 0x0D) return 1;
  if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto last = static_cast<unsigned char>(text[i + 2]);
    if (last == 0xA8 || last == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

std::optional<std::string_view> findStructuredError(std::string_view text) {
  std::size_t lineStart = 0;
  while (lineStart <= text.size()) {
    // One line: its first opener and its last closer.
    std::size_t end = lineStart;
    std::size_t breakLength = 0;
    while (end < text.size() && (breakLength = lineBreakAt(text, end)) == 0) ++end;
    const std::string_view line = text.substr(lineStart, end - lineStart);
    const std::size_t opener = line.find(kOpener);
    if (opener != std::string_view::npos) {
      const std::size_t closer = line.rfind(kCloser);
      // The closer must start after the whole opener: in "})<-->({" the closer is at 0 and the
      // opener at 3, so that line is passed over.
      if (closer != std::string_view::npos && closer >= opener + kOpener.size()) {
        return line.substr(opener, closer + kCloser.size() - opener);
      }
    }
    if (end >= text.size()) break;
    lineStart = end + breakLength;
  }
  return std::nullopt;
}

}  // namespace app::credentials::core
