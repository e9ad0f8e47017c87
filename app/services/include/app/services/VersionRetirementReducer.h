#pragma once

#include "app/services/VersionRetirement.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"

namespace app::services {

using VersionRetirementReducer = architecture::Reducer<VersionRetirementState, VersionRetirementAction, shell::LegacyEnvironment>;

// The version retirement window's reducer, built once on first use; it reaches its dependencies
// through Current(). For now it changes nothing and returns Effect.none: the window comes with
// its own feature.
const VersionRetirementReducer& versionRetirementReducer();

}  // namespace app::services
