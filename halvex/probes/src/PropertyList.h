#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvex::detail {

// A value found under a key of a property list's top-level dictionary: a text, a number (an
// integer, a real or a Boolean, which the platform's property lists all read as numbers), or
// something else (a date, data, an array or a dictionary).
struct PlistOther {
  friend bool operator==(const PlistOther&, const PlistOther&) = default;
};
struct PlistNumber {
  std::variant<bool, std::int64_t, double> value;
  // The number's truth value: true when it is not zero.
  bool boolValue() const;
  friend bool operator==(const PlistNumber&, const PlistNumber&) = default;
};
using PlistValue = std::variant<std::string, PlistNumber, PlistOther>;

// Parses `bytes` as a property list, XML or binary, and returns the value under `key` of its
// top-level dictionary. Nothing when the bytes are not a property list, the top level is not a
// dictionary, or the key is missing.
std::optional<PlistValue> plistValue(std::string_view bytes, std::string_view key);

}  // namespace halvex::detail
