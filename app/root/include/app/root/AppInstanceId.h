#pragma once

#include <string>

#include "architecture/DisplayName.h"
#include "shared/Tagged.h"

namespace app::root {

struct AppInstanceIdTag;

// The stable identifier of this installation of the app, a text with a type of its own.
using AppInstanceId = shared::Tagged<AppInstanceIdTag, std::string>;

}  // namespace app::root

ARCHITECTURE_DISPLAY_NAME("AppInstanceIdTag", app::root::AppInstanceIdTag);
