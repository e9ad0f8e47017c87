#pragma once

#include "app/profiles/registration/RegisterProfileState.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"

namespace app::profiles::registration {

using RegisterProfileReducer =
    architecture::Reducer<RegisterProfileState, RegisterProfileAction, shell::LegacyEnvironment>;

// The registration window's reducer, built once on first use; it reaches its dependencies
// through Current(). For now it changes nothing and returns Effect.none: the window comes with
// the registration feature.
const RegisterProfileReducer& registerProfileReducer();

}  // namespace app::profiles::registration
