#pragma once

#include <optional>

#include "app/profiles/add/AddProfile.h"
#include "app/services/Features.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"
#include "architecture/Tuple.h"

namespace app::profiles::add {

// The flow while it is open (absent otherwise), with the flag that picks the error toast's
// wording.
using AddProfilePair =
    architecture::Tuple2<std::optional<AddProfileState>, services::Feature<services::ExplicitToastErrorCopy>>;
using AddProfileReducer = architecture::Reducer<AddProfilePair, AddProfileAction, shell::LegacyEnvironment>;

// The add-profile flow's reducer, built once on first use; it reaches its dependencies through
// Current(). For now it changes nothing and returns Effect.none: the flow comes with the
// add-profile feature.
const AddProfileReducer& addProfileReducer();

}  // namespace app::profiles::add
