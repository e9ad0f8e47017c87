#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::foundation {

// A value found under a key of a property list's top-level dictionary: a text, a number (an
// integer, a real or a Boolean, which property lists all read as numbers), or something else (a
// date, data, an array or a dictionary).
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

// The whole top-level dictionary of a property list, key by key. Texts are repaired to UTF-8.
using PlistDictionary = std::map<std::string, PlistValue, std::less<>>;

// Parses `bytes` as a property list, XML or binary, and returns the value under `key` of its
// top-level dictionary. Nothing when the bytes are not a property list, the top level is not a
// dictionary, or the key is missing.
std::optional<PlistValue> plistValue(std::string_view bytes, std::string_view key);

// Parses `bytes` as a property list, XML or binary, whose top level is a dictionary. Nothing
// when the bytes are not a property list or the top level is something else.
std::optional<PlistDictionary> parsePlistDictionary(std::string_view bytes);

// The top-level dictionary of the property-list file at `path`; empty when the file is missing,
// unreadable, unparseable or not a dictionary.
PlistDictionary readPlistDictionary(const std::filesystem::path& path);

}  // namespace platform::foundation
