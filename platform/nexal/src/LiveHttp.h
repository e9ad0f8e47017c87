// The HTTP client the local core uses when none is injected: the shared libcurl client.
#pragma once

#include "platform/nexal/LocalNexal.h"

namespace platform::nexal::detail {

const HttpGet& liveHttpGet();

}  // namespace platform::nexal::detail
