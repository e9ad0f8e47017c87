/*
 * Describes a battery from the sysfs power supply folder and turns its readings into a percentage.
 * readBattery walks the entries in the order the lister gives and settles on the first one whose
 * type is Battery. sysfsCount decides which texts count as numbers, and batteryPercentage is a
 * separate step for the caller to apply to the description.
 */
#include "platform/device/PowerSupply.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "TextFields.h"

namespace platform::device {
namespace {

std::optional<std::string> readTrimmed(const FileReader& read, const std::string& path) {
  const auto contents = read(path);
  if (!contents) return std::nullopt;
  return std::string(detail::trim(*contents));
}

std::optional<std::int64_t> readCount(const FileReader& read, const std::string& path) {
  const auto contents = read(path);
  if (!contents) return std::nullopt;
  return sysfsCount(*contents);
}

}  // namespace

std::optional<std::int64_t> sysfsCount(std::string_view text) {
  text = detail::trim(text);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "-0" parses to 0 and passes the range test, so the minus sign is checked separately.
  if (error != std::errc{} || end != text.data() + text.size() || value < 0 || text.front() == '-') {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> batteryPercentage(std::int64_t current, std::optional<std::int64_t> maximum) {
  if (!maximum || *maximum <= 0) return std::nullopt;
  // Working in double avoids integer overflow when scaling by 100. For 1 of 3 the quotient is
  // 33.3…, cut to 33.
  const double quotient = std::trunc(static_cast<double>(current) / static_cast<double>(*maximum) * 100.0);
  // 2^63 is exactly representable; every double below it and at or above -2^63 converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(quotient) || quotient >= kLimit || quotient < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(quotient);
}

std::optional<PowerSourceDescription> readBattery(const FileReader& read, const DirectoryLister& list) {
  const std::string folder(kPowerSupplyFolder);
  const auto names = list(folder);
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    const std::string base = folder + "/" + name + "/";
    if (readTrimmed(read, base + "type") != "Battery") continue;

    PowerSourceDescription description;
    description.isCharging = readTrimmed(read, base + "status") == "Charging";
    // This reading is already a percentage, hence the maximum of 100. An unreadable or negative
    // one falls through to the pairs below.
    if (const auto capacity = readCount(read, base + "capacity")) {
      description.currentCapacity = capacity;
      description.maxCapacity = 100;
      return description;
    }
    // Both values come from the same pair, so energy is never divided by charge.
    for (const auto& [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
      if (const auto current = readCount(read, base + now)) {
        description.currentCapacity = current;
        description.maxCapacity = readCount(read, base + full);
        return description;
      }
    }
    return description;
  }
  return std::nullopt;
}

}  // namespace platform::device
