#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

namespace app::profiles::card {

// A profile's creation text read as an instant: microseconds since 1970-01-01T00:00:00Z.
//
// Two forms are read, the first that fits wins:
// 1. the core's own form "yyyy-MM-ddTHH:mm:ss.ffffff±hhmm" (exactly six fraction digits);
// 2. an internet date-time "yyyy-MM-ddTHH:mm:ss" followed by "Z", "±hh:mm" or "±hhmm".
// Fields must be in range (month 1-12, a day that exists in that month, hour 0-23, minute and
// second 0-59, zone hours 0-23); anything else, including surrounding blanks, reads as nothing.
std::optional<std::int64_t> parseCreationDate(std::string_view text);

// The creation text as the user reads it: the instant in the local time zone, in the default
// locale's medium date and short time ("Dec 14, 2026, 3:04 PM" in American English). A text that
// reads as no instant is shown as it is.
QString formattedCreationDate(const std::string& text);

}  // namespace app::profiles::card
