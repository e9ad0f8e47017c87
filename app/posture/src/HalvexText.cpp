/*
 * Writes the text forms of the rebuild flags and of the whole record, the flags field by field and
 * the record as its JSON.
 */
#include <string>

#include "app/posture/Halvex.h"

namespace app::posture {

// The flags are listed by hand, so a flag added to the struct stays out of the text until it is
// added here too.
void HalvexUpdates::describe(architecture::TextWriter& out) const {
  out.record("Updates")
      .field("isApplicationsUpdated", isApplicationsUpdated)
      .field("isSecurityApplicationsUpdated", isSecurityApplicationsUpdated)
      .field("isOSVersionUpdated", isOSVersionUpdated)
      .field("isUserUpdated", isUserUpdated)
      .field("isFileVaultUpdated", isFileVaultUpdated)
      .field("isDisksUpdated", isDisksUpdated)
      .field("isModelUpdated", isModelUpdated)
      .field("isBiometricsUpdated", isBiometricsUpdated)
      .field("isSecureElementsUpdated", isSecureElementsUpdated)
      .field("isBatteryUpdated", isBatteryUpdated)
      .field("isNetworkUpdated", isNetworkUpdated)
      .field("isMemoryUpdated", isMemoryUpdated)
      .field("isOsMetadataUpdated", isOsMetadataUpdated)
      .field("isHardwareUUIDUpdated", isHardwareUUIDUpdated)
      .field("isHardwareSerialNumberUpdated", isHardwareSerialNumberUpdated);
}

}  // namespace app::posture

void architecture::ValueText<halvex::Halvex_v2>::write(TextWriter& out, const halvex::Halvex_v2& record) {
  out.raw("Halvex_v2(");
  if (auto json = record.toJSONString()) {
    out.raw(*json);
  } else {
    // An encoding failure is written into the text in place of the JSON, so the output keeps its
    // closing bracket.
    out.raw("<unencodable: ").raw(json.error().text()).raw(">");
  }
  out.raw(")");
}
