#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halvex {

// One step of the path from the document's root to a value: a member name or an array position.
struct CodingKey {
  std::string stringValue;
  std::optional<std::size_t> intValue;

  static CodingKey key(std::string name) { return {std::move(name), std::nullopt}; }
  static CodingKey index(std::size_t position) { return {std::to_string(position), position}; }
  friend bool operator==(const CodingKey&, const CodingKey&) = default;
};

// Renders a path as `os.user.authentication[0].type`; names that are not plain identifiers are
// quoted (`properties["battery.currentCapacity"]`). The empty path is the top level.
std::string describeCodingPath(const std::vector<CodingKey>& path);

// A value of the document that cannot be written as JSON (byte data, a non-finite number). The
// description names the path of the bad value.
struct EncodingError {
  std::vector<CodingKey> codingPath;
  std::string debugDescription;

  std::string description() const;
};

// Why a record could not be read from JSON. Reading stops at the first failure.
struct DecodingError {
  enum class Kind {
    keyNotFound,    // a required member is missing
    valueNotFound,  // a required member is null
    typeMismatch,   // a member holds the wrong kind of JSON value
    dataCorrupted,  // the value has the right kind but cannot be used (unknown case, bad number)
  };
  Kind kind;
  std::vector<CodingKey> codingPath;
  std::string debugDescription;

  std::string description() const;
};

}  // namespace halvex
