// The structured-error scan against the regular expression it replaces, on short inputs whose only
// line breaks are \n and \r (the breaks the expression's "." knows about).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "app/credentials/core/StructuredErrorScan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto found = app::credentials::core::findStructuredError(text);

  if (size > 256) return 0;
  if (text.find_first_of("\x0b\x0c") != std::string_view::npos || text.find("\xC2\x85") != std::string_view::npos ||
      text.find("\xE2\x80\xA8") != std::string_view::npos || text.find("\xE2\x80\xA9") != std::string_view::npos) {
    return 0;
  }
  static const std::regex expression("[-][-][>][(][{].*[}][)][<][-][-]");
  std::match_results<std::string_view::const_iterator> match;
  const bool matched = std::regex_search(text.begin(), text.end(), match, expression);
  if (matched != found.has_value()) std::abort();
  if (matched) {
    const auto offset = static_cast<std::size_t>(match.position(0));
    if (found->data() != text.data() + offset || found->size() != static_cast<std::size_t>(match.length(0))) std::abort();
  }
  return 0;
}
