#pragma once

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
};

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("VersionRetirementState", app::services::VersionRetirementState);
ARCHITECTURE_DISPLAY_NAME("VersionRetirementAction", app::services::VersionRetirementAction);
