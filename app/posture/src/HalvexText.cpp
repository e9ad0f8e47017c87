#include <chrono>
#include <string>
#include <variant>

#include "app/posture/Halvex.h"

namespace app::posture {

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
    out.raw("<unencodable: ").raw(json.error().text()).raw(">");
  }
  out.raw(")");
}

void architecture::ValueText<halvex::LooseValue>::write(TextWriter& out, const halvex::LooseValue& value) {
  std::visit(
      [&](const auto& item) {
        using T = std::remove_cvref_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.raw("<null>");
        } else if constexpr (std::is_same_v<T, halvex::Data>) {
          out.raw(std::to_string(item.size())).raw(" bytes");
        } else if constexpr (std::is_same_v<T, halvex::Date>) {
          const auto seconds = std::chrono::duration<double>(item.time_since_epoch()).count();
          out.raw(formatDouble(seconds));
        } else if constexpr (std::is_same_v<T, halvex::URL>) {
          out.string(item.absoluteString);
        } else {
          writeValue(out, item);
        }
      },
      value.storage());
}
