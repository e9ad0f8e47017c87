#include "app/services/VersionRetirementReducer.h"

namespace app::services {

const VersionRetirementReducer& versionRetirementReducer() {
  static const VersionRetirementReducer reducer([](VersionRetirementState&, const VersionRetirementAction&, const shell::LegacyEnvironment&) {
    return architecture::Effect<VersionRetirementAction>::none();
  });
  return reducer;
}

}  // namespace app::services
