#pragma once

#include "app/profiles/registration/RegisterProfileState.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"

namespace app::profiles::registration {

using RegisterProfileReducer =
    architecture::Reducer<RegisterProfileState, RegisterProfileAction, shell::LegacyEnvironment>;

// The registration window's reducer, built once on first use; it reaches its dependencies
// through Current(). It hands the registration URL to the core once the window has loaded and
// turns the answer into a closed window with a toast or a failure screen.
const RegisterProfileReducer& registerProfileReducer();

}  // namespace app::profiles::registration
