#pragma once

// Writing and reading the document's records as nlohmann JSON values. Encoding and decoding stop
// at the first failure; the error then gains each enclosing member name or array position on its
// way out, so its path costs nothing while everything succeeds.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvex/model/Coding.h"
#include "halvex/model/Halvex_v2.h"
#include "halvex/model/LooseValue.h"

namespace halvex::coding {

using json = nlohmann::json;

// Loose values nested deeper than this are refused when read, so that hostile input cannot
// exhaust the stack.
inline constexpr int kMaxDepth = 512;

// ISO 8601 in UTC with whole seconds, e.g. 2021-03-04T05:06:07Z; fractions are dropped.
std::string formatDate(Date date);
// Accepts what `formatDate` writes, with optional fractions of a second and a numeric offset.
std::optional<Date> parseDate(std::string_view text);

// A JSON string holding `text`, with any ill-formed UTF-8 replaced by U+FFFD.
json makeText(const std::string& text);
// A member name with any ill-formed UTF-8 replaced by U+FFFD.
std::string validKey(const std::string& key);

// Writes a loose value by the rules of the type-erased JSON value: byte data and non-finite
// numbers (anywhere inside it) cannot be written.
std::expected<void, EncodingError> encodeLoose(json& out, const LooseValue& value);
// Reads any JSON value: null, boolean, signed then unsigned integer, floating-point number, text,
// list, map. With `wholeAsInteger` (the type-erased values of metadata properties) a number is
// tried as an integer first whatever its spelling, so 2.0 reads as the signed integer 2; without
// it (the loose dictionary of parsed JSON) numbers keep the kind they were written in.
std::expected<LooseValue, DecodingError> decodeLoose(const json& value, int depth = 0,
                                                     bool wholeAsInteger = false);

DecodingError typeMismatch(std::string_view expected, const json& found);
DecodingError dataCorrupted(std::string message);

std::expected<std::int64_t, DecodingError> decodeInt64(const json& value);
std::expected<std::uint64_t, DecodingError> decodeUInt64(const json& value);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class E>
concept StringEnum = std::is_enum_v<E> && requires { EnumStrings<E>::values; };

template <class E>
void prepend(E& error, CodingKey key) {
  error.codingPath.insert(error.codingPath.begin(), std::move(key));
}

template <class T>
std::expected<void, EncodingError> encodeValue(json& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = makeText(value);
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    out = value;
  } else if constexpr (StringEnum<T>) {
    out = std::string(rawValue(value));
  } else if constexpr (std::is_same_v<T, Date>) {
    out = formatDate(value);
  } else if constexpr (std::is_same_v<T, std::map<std::string, AnyJSON>>) {
    out = json::object();
    for (const auto& [key, element] : value) {
      auto written = encodeLoose(out[validKey(key)], element.value());
      if (!written) {
        prepend(written.error(), CodingKey::key(key));
        return written;
      }
    }
  } else if constexpr (IsVector<T>::value) {
    out = json::array();
    auto& array = out.get_ref<json::array_t&>();
    array.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto written = encodeValue(array.emplace_back(), value[i]);
      if (!written) {
        prepend(written.error(), CodingKey::index(i));
        return written;
      }
    }
  } else {
    return value.encode(out);
  }
  return {};
}

template <class T>
std::expected<T, DecodingError> decodeValue(const json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return std::unexpected(typeMismatch("a string", value));
    return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return std::unexpected(typeMismatch("a boolean", value));
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return decodeInt64(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return decodeUInt64(value);
  } else if constexpr (StringEnum<T>) {
    if (!value.is_string()) return std::unexpected(typeMismatch("a string", value));
    const auto& text = value.get_ref<const std::string&>();
    if (auto found = RawRepresentable<T>::init(text)) return *found;
    return std::unexpected(dataCorrupted("Cannot initialize the enumeration from invalid value " +
                                         json(text).dump(-1, ' ', false, json::error_handler_t::replace)));
  } else if constexpr (std::is_same_v<T, Date>) {
    if (!value.is_string()) return std::unexpected(typeMismatch("a date string", value));
    if (auto date = parseDate(value.get_ref<const std::string&>())) return *date;
    return std::unexpected(dataCorrupted("Expected a date in ISO 8601 form."));
  } else if constexpr (std::is_same_v<T, std::map<std::string, AnyJSON>>) {
    if (!value.is_object()) return std::unexpected(typeMismatch("an object", value));
    std::map<std::string, AnyJSON> out;
    for (const auto& [key, element] : value.items()) {
      auto read = decodeLoose(element, 1, /*wholeAsInteger=*/true);
      if (!read) {
        prepend(read.error(), CodingKey::key(key));
        return std::unexpected(std::move(read.error()));
      }
      out.emplace_hint(out.end(), key, std::move(*read));
    }
    return out;
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) return std::unexpected(typeMismatch("an array", value));
    T out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      const json& element = value[i];
      auto read = element.is_null()
                      ? std::expected<typename T::value_type, DecodingError>(std::unexpect,
                            DecodingError{DecodingError::Kind::valueNotFound, {}, "Expected a value but found null."})
                      : decodeValue<typename T::value_type>(element);
      if (!read) {
        prepend(read.error(), CodingKey::index(i));
        return std::unexpected(std::move(read.error()));
      }
      out.push_back(std::move(*read));
    }
    return out;
  } else {
    return T::init(value);
  }
}

// Writes the members of one record into a JSON object.
class ObjectWriter {
 public:
  explicit ObjectWriter(json& to) : to_(to) { to_ = json::object(); }

  template <class T>
  ObjectWriter& field(const char* key, const T& value) {
    if (error_) return *this;
    auto written = encodeValue(to_[key], value);
    if (!written) {
      prepend(written.error(), CodingKey::key(key));
      error_ = std::move(written.error());
    }
    return *this;
  }
  // An absent optional writes nothing, not even null.
  template <class T>
  ObjectWriter& field(const char* key, const std::optional<T>& value) {
    if (value) field(key, *value);
    return *this;
  }

  std::expected<void, EncodingError> finish() {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  json& to_;
  std::optional<EncodingError> error_;
};

// Reads the members of one record from a JSON object, in declaration order. After the first
// failure every further read gives nothing and `failed()` is true.
class ObjectReader {
 public:
  explicit ObjectReader(const json& from) : from_(from) {
    if (!from_.is_object()) error_ = typeMismatch("an object", from_);
  }

  template <class T>
  std::optional<T> required(const char* key) {
    if (error_) return std::nullopt;
    const auto it = from_.find(key);
    if (it == from_.end()) {
      fail(DecodingError{DecodingError::Kind::keyNotFound, {},
                         std::string("No value associated with key \"") + key + "\"."}, key);
      return std::nullopt;
    }
    if (it->is_null()) {
      fail(DecodingError{DecodingError::Kind::valueNotFound, {}, "Expected a value but found null."}, key);
      return std::nullopt;
    }
    return read<T>(*it, key);
  }

  // A missing member and a null both read as absent.
  template <class T>
  std::optional<T> optional(const char* key) {
    if (error_) return std::nullopt;
    const auto it = from_.find(key);
    if (it == from_.end() || it->is_null()) return std::nullopt;
    return read<T>(*it, key);
  }

  bool failed() const noexcept { return error_.has_value(); }
  std::unexpected<DecodingError> error() { return std::unexpected(std::move(*error_)); }

 private:
  template <class T>
  std::optional<T> read(const json& value, const char* key) {
    auto decoded = decodeValue<T>(value);
    if (!decoded) {
      fail(std::move(decoded.error()), key);
      return std::nullopt;
    }
    return std::move(*decoded);
  }
  void fail(DecodingError error, const char* key) {
    prepend(error, CodingKey::key(key));
    error_ = std::move(error);
  }

  const json& from_;
  std::optional<DecodingError> error_;
};

}  // namespace halvex::coding
