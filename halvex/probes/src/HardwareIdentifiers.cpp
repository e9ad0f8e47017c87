/*
 * Looks up the platform UUID or serial number through the host's platform-expert property and
 * flattens the answer to an optional, so a failed read and an unsupported identifier both come
 * back as nothing.
 */
#include "halvex/probes/HardwareIdentifiers.h"

#include "HardwareIdentifierValue.h"

namespace halvex {
namespace {

std::optional<std::string> plainIdentifier(const ProbeHost& host, std::string_view key) {
  const auto value = detail::hardwareIdentifierValue(host, key);
  if (!value || value->isUnsupported()) return std::nullopt;
  return value->fact();
}

}  // namespace

std::optional<std::string> fetchHardwareUUID(const ProbeHost& host) {
  return plainIdentifier(host, detail::kPlatformUUIDKey);
}

std::optional<std::string> fetchHardwareSerialNumber(const ProbeHost& host) {
  return plainIdentifier(host, detail::kPlatformSerialNumberKey);
}

}  // namespace halvex
