#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/device/Files.h"

namespace platform::device {

// The description of a power source, in the terms of the platform's power-source dictionary:
// whether it is charging, and its current and maximum capacity in one common unit.
struct PowerSourceDescription {
  bool isCharging = false;
  std::optional<std::int64_t> currentCapacity;
  std::optional<std::int64_t> maxCapacity;

  friend bool operator==(const PowerSourceDescription&, const PowerSourceDescription&) = default;
};

// Where the kernel lists the power supplies.
inline constexpr std::string_view kPowerSupplyFolder = "/sys/class/power_supply";

// The first power supply, by name, whose `type` is "Battery". Charging is `status` "Charging";
// the capacities are `capacity` out of 100, else `energy_now`/`energy_full`, else
// `charge_now`/`charge_full`, each taken only when it reads as a non-negative whole number.
// Nothing when no battery is listed or the folder cannot be read.
std::optional<PowerSourceDescription> readBattery(const FileReader& read, const DirectoryLister& list);

// A sysfs value as a non-negative whole number: decimal digits with at most surrounding blanks
// and one closing line break; nothing for anything else or a value beyond int64.
std::optional<std::int64_t> sysfsCount(std::string_view text);

// The charge in percent, current / maximum × 100 truncated toward zero. Nothing when the maximum
// is missing or not above zero, or when the quotient is not finite or does not fit int64.
std::optional<std::int64_t> batteryPercentage(std::int64_t current, std::optional<std::int64_t> maximum);

}  // namespace platform::device
