#pragma once

#include <string>

#include "architecture/DisplayName.h"
#include "shared/Tagged.h"

namespace app::root {

// The tag that gives the app instance identifier a type of its own; it has no values.
enum class AppInstanceIdTag {};

// The stable identifier of this installation of the app (normally a UUID text). It compares and
// hashes as its text and prints as the bare text.
using AppInstanceId = shared::Tagged<AppInstanceIdTag, std::string>;

}  // namespace app::root

ARCHITECTURE_DISPLAY_NAME("AppInstanceIdTag", app::root::AppInstanceIdTag);
