#pragma once

#include <string>

#include "architecture/DisplayName.h"
#include "shared/Tagged.h"

namespace app::profiles::add {

// The rendezvous code the user enters to import profiles from another device.
struct CodeTag;
using Code = shared::Tagged<CodeTag, std::string>;

}  // namespace app::profiles::add

ARCHITECTURE_DISPLAY_NAME("CodeTag", app::profiles::add::CodeTag);
