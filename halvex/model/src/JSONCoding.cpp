/*
 * Converts loose values, dates and 64-bit integers to and from nlohmann JSON values, and turns
 * coding errors into readable sentences. Encoding fills a slot supplied by the caller and decoding
 * returns a new value, both recursing through lists and maps. An error starts with an empty path
 * where the failure happens; each enclosing container then puts its key or index in front while
 * the error returns, so the finished path reads from the outermost level inwards. The functions
 * share no state between calls.
 */
#include "JSONCoding.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "halvex/Utf8.h"

namespace halvex {
namespace {

// Decides whether a key can be printed bare in a path. Only ASCII ranges are compared, so the
// answer does not depend on the locale: "foo_1" passes, while "1a", "a-b" and the empty string
// fail.
bool isIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(c >= '0' && c <= '9')) return false;
  }
  return !(name[0] >= '0' && name[0] <= '9');
}

// The replace handler matters because the default one throws on ill-formed UTF-8, and error paths
// can carry such keys unrepaired.
std::string dumpForMessage(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Keys "items", index 2, "name" give items[2].name; a key that is not an identifier is quoted, as
// in items["a b"].
std::string describeCodingPath(const std::vector<CodingKey>& path) {
  if (path.empty()) return "the top level";
  std::string out;
  for (const auto& key : path) {
    if (key.intValue) {
      out.append(1, '[').append(std::to_string(*key.intValue)).append(1, ']');
    } else if (isIdentifier(key.stringValue)) {
      // The dot only separates, so a path that begins with a name gets no leading dot.
      if (!out.empty()) out += ".";
      out += key.stringValue;
    } else {
      out.append(1, '[').append(dumpForMessage(nlohmann::json(key.stringValue))).append(1, ']');
    }
  }
  return out;
}

std::string EncodingError::description() const {
  return "Invalid value at " + describeCodingPath(codingPath) + ": " + debugDescription;
}

std::string DecodingError::description() const {
  const char* name = "";
  switch (kind) {
    case Kind::keyNotFound: name = "Key not found"; break;
    case Kind::valueNotFound: name = "Value not found"; break;
    case Kind::typeMismatch: name = "Type mismatch"; break;
    case Kind::dataCorrupted: name = "Data corrupted"; break;
  }
  return std::string(name) + " at " + describeCodingPath(codingPath) + ": " + debugDescription;
}

namespace coding {

std::string formatDate(Date date) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps times before 1970 right: half a second before the epoch
  // becomes 23:59:59 on 1969-12-31, not midnight.
  const auto seconds = floor<std::chrono::seconds>(date);
  // Rounding down again leaves a remainder between 0 and 86399 seconds. For second -1 the day is
  // -1 and the remainder 86399.
  const auto days = floor<std::chrono::days>(seconds);
  const year_month_day ymd(days);
  const hh_mm_ss<std::chrono::seconds> time(seconds - days);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return buffer;
}

// Reads from left to right with one cursor shared by the two helpers below. Neither moves it on
// failure, so an optional part can be tried and then passed over.
std::optional<Date> parseDate(std::string_view text) {
  std::size_t pos = 0;
  // Needs exactly the given count of digits. After a failure `out` may hold a partial number, so
  // it must not be used.
  const auto number = [&](std::size_t digits, int& out) {
    if (pos + digits > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  const auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Short-circuiting keeps the order: each piece starts where the previous one ended, and the
  // first mismatch ends the parse.
  if (!(number(4, y) && literal('-') && number(2, mo) && literal('-') && number(2, d) && literal('T') &&
        number(2, h) && literal(':') && number(2, mi) && literal(':') && number(2, s))) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (literal('.')) {
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, which truncates to nanoseconds and keeps
      // the sum below one second.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales short fractions up to nanoseconds: ".25" gives 25, then seven multiplications make it
    // 250000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offsetMinutes = 0;
  if (!literal('Z')) {
    int sign = 0;
    if (literal('+')) sign = 1;
    else if (literal('-')) sign = -1;
    else return std::nullopt;
    int oh = 0, om = 0;
    if (!(number(2, oh) && literal(':') && number(2, om)) || oh > 23 || om > 59) return std::nullopt;
    // Carries the sign over hours and minutes alike: "+02:30" gives 150 and "-05:00" gives -300.
    offsetMinutes = sign * (oh * 60 + om);
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The two-digit fields can be anything from 0 to 99 here. The calendar check refuses month 13 or
  // 30 February, and second 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z.
  const std::int64_t secondsSinceEpoch = sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600LL +
                                         mi * 60LL + s - offsetMinutes * 60LL;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr std::int64_t kLimit = std::numeric_limits<Date::rep>::max() / 1'000'000'000 - 1;
  // The limit sits one second inside the range so that adding a fraction below cannot overflow.
  // The test has to come before the conversion to nanoseconds.
  if (secondsSinceEpoch > kLimit || secondsSinceEpoch < -kLimit) return std::nullopt;
  // The fraction always moves forward in time, also before 1970: 23:59:59.5 on the last day of
  // 1969 is -1 s plus 0.5 s.
  return Date(duration_cast<Date::duration>(std::chrono::seconds(secondsSinceEpoch) + nanoseconds(nanos)));
}

json makeText(const std::string& text) {
  if (IsValidUtf8(text)) return json(text);
  return json(ToValidUtf8(text));
}

std::string validKey(const std::string& key) {
  if (IsValidUtf8(key)) return key;
  return ToValidUtf8(key);
}

// Writes straight into `out`. After a failure it may hold the elements written so far, so callers
// must use it only on success.
std::expected<void, EncodingError> encodeLoose(json& out, const LooseValue& value) {
  struct Visitor {
    json& out;
    std::expected<void, EncodingError> invalid(std::string why) const {
      return std::unexpected(EncodingError{{}, std::move(why)});
    }
    std::expected<void, EncodingError> operator()(std::nullptr_t) const {
      out = nullptr;
      return {};
    }
    std::expected<void, EncodingError> operator()(bool v) const {
      out = v;
      return {};
    }
    std::expected<void, EncodingError> operator()(std::int64_t v) const {
      out = v;
      return {};
    }
    std::expected<void, EncodingError> operator()(std::uint64_t v) const {
      out = v;
      return {};
    }
    std::expected<void, EncodingError> operator()(double v) const {
      // Refused here because nlohmann would otherwise print such a number as null without any
      // error.
      if (!std::isfinite(v)) {
        return invalid("The floating-point value " + std::string(std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf")) +
                       " is not finite and cannot be written as JSON.");
      }
      out = v;
      return {};
    }
    std::expected<void, EncodingError> operator()(const std::string& v) const {
      out = makeText(v);
      return {};
    }
    std::expected<void, EncodingError> operator()(const Data&) const {
      return invalid("Byte data cannot be written as JSON.");
    }
    std::expected<void, EncodingError> operator()(Date v) const {
      out = formatDate(v);
      return {};
    }
    std::expected<void, EncodingError> operator()(const URL& v) const {
      out = makeText(v.absoluteString);
      return {};
    }
    std::expected<void, EncodingError> operator()(const LooseList& v) const {
      // Set before the loop, so an empty list is written as [] and not left as null.
      out = json::array();
      auto& array = out.get_ref<json::array_t&>();
      array.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Each element is added as null and filled in place, which avoids building it elsewhere
        // and moving it in.
        auto written = encodeLoose(array.emplace_back(), v[i]);
        if (!written) {
          prepend(written.error(), CodingKey::index(i));
          return written;
        }
      }
      return {};
    }
    std::expected<void, EncodingError> operator()(const LooseDictionary& v) const {
      out = json::object();
      for (const auto& [key, element] : v) {
        auto written = encodeLoose(out[validKey(key)], element);
        if (!written) {
          // The path keeps the original key, while the JSON member uses the repaired one.
          prepend(written.error(), CodingKey::key(key));
          return written;
        }
      }
      return {};
    }
  };
  return std::visit(Visitor{out}, value.storage());
}

namespace {

// A floating-point number counts as an integer when it is whole and within [low, high).
bool wholeWithin(double v, double low, double high) {
  // The upper bound is exclusive because 2^63 and 2^64 are exact as doubles but the largest
  // integers below them are not. Passing this test makes the later cast to an integer well
  // defined.
  return std::isfinite(v) && std::trunc(v) == v && v >= low && v < high;
}

}  // namespace

// `depth` counts the containers around the value. Containers are accepted at depths 0 to 511, and
// a plain value may still sit at 512.
std::expected<LooseValue, DecodingError> decodeLoose(const json& value, int depth, bool wholeAsInteger) {
  switch (value.type()) {
    case json::value_t::null:
      return LooseValue(nullptr);
    case json::value_t::boolean:
      return LooseValue(value.get<bool>());
    case json::value_t::number_integer:
      return LooseValue(value.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      // The nlohmann parser stores non-negative integers as unsigned, so 5 is turned back into a
      // signed value here and only numbers above the signed maximum stay unsigned.
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return LooseValue(static_cast<std::int64_t>(v));
      }
      return LooseValue(v);
    }
    case json::value_t::number_float: {
      const double v = value.get<double>();
      // A whole number is read as an integer even when written with a fraction or an exponent
      // (2.0, 1e3): signed when it fits, else unsigned, else it stays floating-point.
      if (wholeAsInteger && wholeWithin(v, -0x1p63, 0x1p63)) return LooseValue(static_cast<std::int64_t>(v));
      // Reached by whole numbers too large for the signed range, such as 1e19. 2.5 and 1e300 fail
      // both tests and stay floating-point.
      if (wholeAsInteger && wholeWithin(v, 0.0, 0x1p64)) return LooseValue(static_cast<std::uint64_t>(v));
      if (!std::isfinite(v)) return std::unexpected(dataCorrupted("The number is not representable."));
      return LooseValue(v);
    }
    case json::value_t::string:
      return LooseValue(value.get_ref<const std::string&>());
    case json::value_t::array: {
      if (depth >= kMaxDepth) return std::unexpected(dataCorrupted("Values are nested too deeply."));
      LooseList out;
      out.reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto read = decodeLoose(value[i], depth + 1, wholeAsInteger);
        if (!read) {
          prepend(read.error(), CodingKey::index(i));
          return read;
        }
        out.push_back(std::move(*read));
      }
      return LooseValue(std::move(out));
    }
    case json::value_t::object: {
      if (depth >= kMaxDepth) return std::unexpected(dataCorrupted("Values are nested too deeply."));
      LooseDictionary out;
      for (const auto& [key, element] : value.items()) {
        auto read = decodeLoose(element, depth + 1, wholeAsInteger);
        if (!read) {
          prepend(read.error(), CodingKey::key(key));
          return read;
        }
        // The default JSON object iterates in key order, so the end is the right hint and
        // insertion stays cheap.
        out.emplace_hint(out.end(), key, std::move(*read));
      }
      return LooseValue(std::move(out));
    }
    // Neither kind comes from successfully parsed JSON text; both fall through to the error after
    // the switch.
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return std::unexpected(dataCorrupted("The value is not JSON."));
}

DecodingError typeMismatch(std::string_view expected, const json& found) {
  return DecodingError{DecodingError::Kind::typeMismatch, {},
                       "Expected " + std::string(expected) + " but found " + found.type_name() + "."};
}

DecodingError dataCorrupted(std::string message) {
  return DecodingError{DecodingError::Kind::dataCorrupted, {}, std::move(message)};
}

namespace {

// Used for fractions as well as for range: reading 2.5 as a signed integer reports the number
// <2.5> as not fitting.
DecodingError doesNotFit(const json& value, std::string_view type) {
  return dataCorrupted("Parsed JSON number <" + dumpForMessage(value) + "> does not fit in " +
                       std::string(type) + ".");
}

}  // namespace

// Accepts a number in any spelling as long as its value is whole and in range, so 3.0 reads as 3.
// A number that fails this is corrupted data, while text, null or a boolean is a type mismatch.
std::expected<std::int64_t, DecodingError> decodeInt64(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v);
      }
      return std::unexpected(doesNotFit(value, "a signed 64-bit integer"));
    }
    case json::value_t::number_float: {
      const double v = value.get<double>();
      if (wholeWithin(v, -0x1p63, 0x1p63)) return static_cast<std::int64_t>(v);
      return std::unexpected(doesNotFit(value, "a signed 64-bit integer"));
    }
    default:
      return std::unexpected(typeMismatch("a whole number", value));
  }
}

// Mirrors the signed reader with the range 0 up to but excluding 2^64. A negative integer such as
// -1 is reported as not fitting rather than wrapping round to a huge value.
std::expected<std::uint64_t, DecodingError> decodeUInt64(const json& value) {
  switch (value.type()) {
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      if (v >= 0) return static_cast<std::uint64_t>(v);
      return std::unexpected(doesNotFit(value, "an unsigned 64-bit integer"));
    }
    case json::value_t::number_float: {
      const double v = value.get<double>();
      if (wholeWithin(v, 0.0, 0x1p64)) return static_cast<std::uint64_t>(v);
      return std::unexpected(doesNotFit(value, "an unsigned 64-bit integer"));
    }
    default:
      return std::unexpected(typeMismatch("a whole number", value));
  }
}

}  // namespace coding
}  // namespace halvex
