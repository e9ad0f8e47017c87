#include <string>
#include <string_view>
#include <vector>

#include "TextBreaks.h"
#include "halvex/probes/Process.h"

namespace halvex {
namespace {

// The length of the line break that ends the text (a final CR LF counts as one), or 0.
std::size_t trailingBreak(std::string_view text) {
  if (text.ends_with("\r\n")) return 2;
  for (std::size_t length : {1, 2, 3}) {
    if (text.size() >= length && detail::lineBreakAt(text, text.size() - length) == length) return length;
  }
  return 0;
}

}  // namespace

std::vector<std::string> lines(std::string_view text) {
  text.remove_suffix(trailingBreak(text));
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t length = detail::lineBreakAt(text, i); length > 0) {
      result.emplace_back(text.substr(start, i - start));
      i += length;
      start = i;
    } else {
      ++i;
    }
  }
  result.emplace_back(text.substr(start));
  return result;
}

std::string firstLine(std::string_view text) { return lines(text).front(); }

std::string lastLine(std::string_view text) { return lines(text).back(); }

}  // namespace halvex
