#pragma once

#include <cstddef>
#include <functional>
#include <variant>

#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/ValueText.h"
#include "platform/nexal/Nexal.h"
#include "platform/nexal/NexalText.h"

namespace app::services {

// The retirement notice: the core's answer and whether the info button is hidden.
struct VersionRetirementState {
  platform::nexal::CheckRetireResponse checkRetirementSwitchResponse;
  bool shouldHideInfoButton = false;

  friend bool operator==(const VersionRetirementState&, const VersionRetirementState&) = default;
  void describe(architecture::TextWriter& out) const {
    out.record("VersionRetirementState")
        .field("checkRetirementSwitchResponse", checkRetirementSwitchResponse)
        .field("shouldHideInfoButton", shouldHideInfoButton);
  }
};

// The actions of the retirement window: ask for an update, or open the answer's info page.
struct VersionRetirementAction : std::variant<architecture::Case<"checkForUpdate">, architecture::Case<"showInfo">> {
  using variant::variant;
  static VersionRetirementAction checkForUpdate() { return VersionRetirementAction(architecture::Case<"checkForUpdate">{}); }
  static VersionRetirementAction showInfo() { return VersionRetirementAction(architecture::Case<"showInfo">{}); }
};

}  // namespace app::services

// Hashed by case, as it compares.
template <>
struct std::hash<app::services::VersionRetirementAction> {
  std::size_t operator()(const app::services::VersionRetirementAction& action) const noexcept {
    return std::hash<std::size_t>{}(action.index());
  }
};

ARCHITECTURE_DISPLAY_NAME("VersionRetirementState", app::services::VersionRetirementState);
ARCHITECTURE_DISPLAY_NAME("VersionRetirementAction", app::services::VersionRetirementAction);
