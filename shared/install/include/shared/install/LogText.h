// Text a caller chose (a path, a name from a request), made fit for one log line of a program
// that anyone can send it to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shared {

// At most this many bytes of a caller's text go into a log line.
inline constexpr std::size_t kLogTextLimit = 1024;

// `text` as it goes into a log line: line breaks and other control characters, bytes that are
// not UTF-8, invisible direction and line marks, and the backslash itself escaped ("\n", "\t",
// "\x1b", "\u{202e}", "\\"), so one line can neither forge another nor hide what it holds. Longer
// than `limit` bytes once escaped, it is cut at a character's end and its full length follows:
// "<first bytes>... (65530 bytes)".
std::string logText(std::string_view text, std::size_t limit = kLogTextLimit);

}  // namespace shared
