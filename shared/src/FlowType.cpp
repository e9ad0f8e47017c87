/*
 * Translates flow types to and from their raw text and gives their case names, using two tables
 * indexed by the enum's value, so both must keep the enum's order.
 */
#include "shared/FlowType.h"

#include <array>

namespace shared {
namespace {

constexpr std::array<std::string_view, 6> kRawValues = {"copy",   "localhost",      "roaming_auth",
                                                        "scheme", "universal_link", "unknown"};
constexpr std::array<std::string_view, 6> kCaseNames = {"copy",   "localhost",     "roamingAuth",
                                                        "scheme", "universalLink", "unknown"};

}  // namespace

std::string_view rawValue(FlowType flowType) { return kRawValues[static_cast<std::size_t>(flowType)]; }

std::string_view caseName(FlowType flowType) { return kCaseNames[static_cast<std::size_t>(flowType)]; }

// Accepts only the raw spelling, so "roaming_auth" parses and "roamingAuth" does not. The text
// "unknown" gives FlowType::unknown, while an unlisted text gives no value.
std::optional<FlowType> flowTypeFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kRawValues.size(); ++i) {
    if (kRawValues[i] == text) return static_cast<FlowType>(i);
  }
  return std::nullopt;
}

}  // namespace shared
