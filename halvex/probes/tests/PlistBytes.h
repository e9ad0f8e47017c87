/*
 * Builds a one-level dictionary in memory and returns its serialized bytes, so a test can pick the
 * value kinds and the format a reader meets.
 */
#pragma once

// Property-list files for tests, made with the same library the probes read them with.

#include <plist/plist.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace halvex::testing {

// Empty tags that only select a node kind; the date is fixed and the array has no items.
struct PlistDate {};
struct PlistArray {};
using PlistEntry = std::variant<std::string, bool, std::int64_t, double, PlistDate, PlistArray>;

// A dictionary property list of `entries`, binary or XML.
inline std::string plistBytes(const std::vector<std::pair<std::string, PlistEntry>>& entries, bool binary) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : entries) {
    plist_t item = std::visit(
        [](const auto& v) -> plist_t {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) return plist_new_string(v.c_str());
          if constexpr (std::is_same_v<T, bool>) return plist_new_bool(v ? 1 : 0);
          // The cast wraps a negative number: -3 goes in as 18446744073709551613, and the reader's
          // test expects -3 back.
          if constexpr (std::is_same_v<T, std::int64_t>) return plist_new_uint(static_cast<std::uint64_t>(v));
          if constexpr (std::is_same_v<T, double>) return plist_new_real(v);
          if constexpr (std::is_same_v<T, PlistDate>) return plist_new_date(0, 0);
          if constexpr (std::is_same_v<T, PlistArray>) return plist_new_array();
        },
        value);
    // The dictionary takes ownership of the item, so freeing the dictionary later frees it too.
    plist_dict_set_item(dict, key.c_str(), item);
  }
  char* data = nullptr;
  std::uint32_t length = 0;
  std::string out;
  if (binary) {
    plist_to_bin(dict, &data, &length);
    // Copied by length, since binary output can contain zero bytes.
    out.assign(data, length);
    plist_to_bin_free(data);
  } else {
    plist_to_xml(dict, &data, &length);
    out.assign(data, length);
    plist_to_xml_free(data);
  }
  plist_free(dict);
  return out;
}

}  // namespace halvex::testing
