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
// Current(). It moves between the flow's screens, starts and stops the camera, imports profiles
// with a rendezvous code and closes the flow. With no flow state it does nothing.
const AddProfileReducer& addProfileReducer();

}  // namespace app::profiles::add
