#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvex/probes/HardwareIdentifiers.h"

namespace halvex::detail {

inline constexpr std::string_view kPlatformUUIDKey = "IOPlatformUUID";
inline constexpr std::string_view kPlatformSerialNumberKey = "IOPlatformSerialNumber";

// Reads one string property of the platform-expert entry: `value` with the text as stored, or
// nothing when it cannot be read. This platform has both identifiers, so the reader never
// answers `unsupported`.
inline std::optional<SupportedValue<std::string>> hardwareIdentifierValue(const ProbeHost& host,
                                                                          std::string_view key) {
  auto text = host.platformExpertProperty(key);
  if (!text) return std::nullopt;
  return SupportedValue<std::string>::value(std::move(*text));
}

}  // namespace halvex::detail
