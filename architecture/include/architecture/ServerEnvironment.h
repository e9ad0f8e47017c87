#pragma once

#include "architecture/DisplayName.h"

namespace architecture {

// The server part of the app's environment. The app reads nothing from it; the agent keeps its
// own record of the same name with the operations of its web server.
struct ServerEnvironment {};

}  // namespace architecture

ARCHITECTURE_DISPLAY_NAME("ServerEnvironment", architecture::ServerEnvironment);
