#pragma once

#include "app/services/VersionRetirement.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"

namespace app::services {

using VersionRetirementReducer = architecture::Reducer<VersionRetirementState, VersionRetirementAction, shell::LegacyEnvironment>;

// The retirement notice's reducer, built once on first use; it reaches the log, the update check
// and the browser through Current(). An info link that is not a URL hides the info button.
const VersionRetirementReducer& versionRetirementReducer();

}  // namespace app::services
