#pragma once

#include <optional>
#include <string_view>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

namespace shared {

// How a URL reached the system.
enum class FlowType { copy, localhost, roamingAuth, scheme, universalLink, unknown };

// "copy", "localhost", "roaming_auth", "scheme", "universal_link", "unknown".
std::string_view rawValue(FlowType flowType);

// The flow type whose raw value is `text`, exactly; nothing for any other text.
std::optional<FlowType> flowTypeFromRawValue(std::string_view text);

// The case name, as value texts print it ("roamingAuth").
std::string_view caseName(FlowType flowType);

}  // namespace shared

ARCHITECTURE_DISPLAY_NAME("FlowType", shared::FlowType);

template <>
struct architecture::ValueText<shared::FlowType> {
  static void write(TextWriter& out, shared::FlowType value) { out.raw(shared::caseName(value)); }
};
