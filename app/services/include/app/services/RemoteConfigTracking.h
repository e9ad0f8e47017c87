#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/ValueText.h"

namespace app::services {

// The one user event reported to the feature-flag service.
enum class RemoteConfigEvent { reportErrorToastButtonTapped };

// Its raw value, the event's name at the service.
inline constexpr const char* rawValue(RemoteConfigEvent) { return "report_error_toast_button_tapped"; }

// The event whose raw value is exactly `text`; nothing for any other text.
inline constexpr std::optional<RemoteConfigEvent> remoteConfigEventFromRawValue(std::string_view text) {
  if (text == rawValue(RemoteConfigEvent::reportErrorToastButtonTapped)) {
    return RemoteConfigEvent::reportErrorToastButtonTapped;
  }
  return std::nullopt;
}

// Reports a user event to the feature-flag service.
struct RemoteConfigTrackingAction : std::variant<architecture::Case<"track", RemoteConfigEvent>> {
  using variant::variant;
  static RemoteConfigTrackingAction track(RemoteConfigEvent event) {
    return RemoteConfigTrackingAction(architecture::Case<"track", RemoteConfigEvent>{event});
  }
};

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("RemoteConfigEvent", app::services::RemoteConfigEvent);
ARCHITECTURE_DISPLAY_NAME("RemoteConfigTrackingAction", app::services::RemoteConfigTrackingAction);

template <>
struct architecture::ValueText<app::services::RemoteConfigEvent> {
  static void write(TextWriter& out, app::services::RemoteConfigEvent) { out.raw("reportErrorToastButtonTapped"); }
};
