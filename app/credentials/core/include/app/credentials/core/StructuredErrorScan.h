#pragma once

#include <optional>
#include <string_view>

namespace app::credentials::core {

// The part of `text` the structured-error scan takes: the first "-->({" with a "})<--" after it on
// its line, through the last "})<--" on that line. Line breaks are U+000A-U+000D, U+0085, U+2028
// and U+2029. Nothing when no line holds such a pair.
std::optional<std::string_view> findStructuredError(std::string_view text);

}  // namespace app::credentials::core
