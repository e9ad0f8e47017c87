// The live pieces of the local core that need the network: the retirement check's HTTP client
// (the shared libcurl client) and Nexal::live, which builds the app's core with it. They live in
// their own library, platform_nexal_live, so that programs that never check retirement (nexalctl)
// link the core without libcurl.
#pragma once

#include "platform/nexal/LocalNexal.h"

namespace platform::nexal {

// The process's one HTTP client for the retirement check; the whole exchange, connection
// included, within the limit it is given.
const HttpGet& liveHttpGet();

}  // namespace platform::nexal
