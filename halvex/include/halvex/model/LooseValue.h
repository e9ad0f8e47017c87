#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvex/HalvexError.h"

namespace halvex {

// Byte data, a point in time and a URL: the value kinds beyond plain JSON that a posture finding
// can carry.
using Data = std::vector<std::uint8_t>;
using Date = std::chrono::system_clock::time_point;
struct URL {
  std::string absoluteString;
  friend bool operator==(const URL&, const URL&) = default;
};

class LooseValue;
using LooseList = std::vector<LooseValue>;
// A map from text to values of any kind. Its keys are kept in byte order, which is also the order
// in which the document writes them.
using LooseDictionary = std::map<std::string, LooseValue>;

// One value of any kind a posture finding can hold: the null marker, a boolean, a signed or
// unsigned integer, a floating-point number, a text, byte data, a point in time, a URL, a list or
// a nested map. Integers of every width are held as 64-bit values of their own signedness.
class LooseValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                               Data, Date, URL, LooseList, LooseDictionary>;

  LooseValue() noexcept : storage_(nullptr) {}
  LooseValue(std::nullptr_t) noexcept : storage_(nullptr) {}
  LooseValue(bool value) noexcept : storage_(value) {}
  template <std::signed_integral I>
  LooseValue(I value) noexcept : storage_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  LooseValue(U value) noexcept : storage_(static_cast<std::uint64_t>(value)) {}
  LooseValue(double value) noexcept : storage_(value) {}
  LooseValue(float value) noexcept : storage_(static_cast<double>(value)) {}
  LooseValue(std::string value) noexcept : storage_(std::move(value)) {}
  LooseValue(std::string_view value) : storage_(std::string(value)) {}
  LooseValue(const char* value) : storage_(std::string(value)) {}
  LooseValue(Data value) noexcept : storage_(std::move(value)) {}
  LooseValue(Date value) noexcept : storage_(value) {}
  LooseValue(URL value) noexcept : storage_(std::move(value)) {}
  LooseValue(LooseList value) noexcept : storage_(std::move(value)) {}
  LooseValue(LooseDictionary value) noexcept : storage_(std::move(value)) {}

  LooseValue(const LooseValue&) = default;
  LooseValue(LooseValue&&) noexcept = default;
  LooseValue& operator=(const LooseValue&) = default;
  LooseValue& operator=(LooseValue&&) noexcept = default;
  // Values nest without a depth limit, so destruction does not recurse: nested lists and maps are
  // moved onto a work list on the heap and taken apart one at a time.
  ~LooseValue();

  const Storage& storage() const noexcept { return storage_; }
  Storage& storage() noexcept { return storage_; }

  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(storage_); }
  template <class T>
  const T* getIf() const noexcept { return std::get_if<T>(&storage_); }

  friend bool operator==(const LooseValue& a, const LooseValue& b);

 private:
  Storage storage_;
};

// The type-erased JSON value of a metadata `properties` map. It wraps any loose value unchanged;
// whether that value can be written as JSON is decided when the document is encoded (byte data, a
// non-finite number or anything holding them cannot, and makes the encoding fail).
class AnyJSON {
 public:
  AnyJSON() = default;
  template <class T>
    requires std::constructible_from<LooseValue, T&&>
  AnyJSON(T&& value) : value_(std::forward<T>(value)) {}

  const LooseValue& value() const noexcept { return value_; }
  LooseValue& value() noexcept { return value_; }

  friend bool operator==(const AnyJSON& a, const AnyJSON& b) { return a.value_ == b.value_; }

 private:
  LooseValue value_;
};

// Flattens nested findings into one level: every leaf is written under a dotted key made of the
// lower-camel-case forms of the map keys and the positions of list elements. Byte data becomes
// Base64 text; a list that is not made only of maps is split into its elements, which are taken
// over unchanged. Never fails; the input is left unchanged.
LooseDictionary flatten(const LooseDictionary& dictionary);

// The lower-camel-case form of a key: a key already in that form (after lower-casing its first
// character) is kept; any other key is split at every character that is not a letter, mark or
// number, and the pieces are joined as lowerCamelCase. Case mapping ignores the process locale.
std::string camelCase(std::string_view text);

// Parses any JSON text and returns its top-level object as a loose dictionary. Text that is not
// valid UTF-8 fails with "Failed to convert JSON string to Data"; text that is not JSON, or whose
// top level is not an object, fails with "Failed to cast json to [String:Any]".
std::expected<LooseDictionary, HalvexError> toJSONDictionary(std::string_view text);

}  // namespace halvex
