/*
 * Turns loosely typed values into one line of JSON text. Both jsonText overloads end in toJSON,
 * which branches on the type a value holds and calls itself for the items of lists and
 * dictionaries. Types that JSON lacks become strings: bytes as base64, dates as UTC timestamps,
 * URLs as their text.
 */
#include <cmath>
#include <variant>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/Properties.h"

namespace app::shell {

namespace {

std::string base64(const halvex::Data& data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Compares i + 2 with the size, not i with size - 2: the size is unsigned, and the subtraction
  // would wrap for inputs under two bytes.
  for (; i + 2 < data.size(); i += 3) {
    unsigned n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
  }
  // One or two bytes are left. "Hi" (0x48 0x69) gives n = 0x486900 and the indices 18, 6 and 36,
  // hence "SGk="; a single byte ends in "==".
  if (i < data.size()) {
    unsigned n = data[i] << 16;
    if (i + 1 < data.size()) n |= data[i + 1] << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

nlohmann::json toJSON(const halvex::LooseValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity, so both become null.
          return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
        } else if constexpr (std::is_same_v<T, halvex::Data>) {
          return base64(v);
        } else if constexpr (std::is_same_v<T, halvex::Date>) {
          auto millis = std::chrono::time_point_cast<std::chrono::milliseconds>(v);
          // Floors rather than truncates, so the millisecond part stays within 0 to 999 before
          // 1970 too: -500 ms becomes second -1 plus 500, printed as 23:59:59.500.
          auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
          return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", seconds, (millis - seconds).count());
        } else if constexpr (std::is_same_v<T, halvex::URL>) {
          return v.absoluteString;
        } else if constexpr (std::is_same_v<T, halvex::LooseList>) {
          nlohmann::json list = nlohmann::json::array();
          for (const auto& item : v) list.push_back(toJSON(item));
          return list;
        } else if constexpr (std::is_same_v<T, halvex::LooseDictionary>) {
          nlohmann::json object = nlohmann::json::object();
          for (const auto& [key, item] : v) object[key] = toJSON(item);
          return object;
        } else {
          return v;
        }
      },
      value.storage());
}

}  // namespace

std::string jsonText(const halvex::LooseValue& value) {
  // Texts that are not UTF-8 print with replacement characters rather than failing.
  return toJSON(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonText(const Properties& properties) { return jsonText(halvex::LooseValue(properties)); }

}  // namespace app::shell
