#pragma once

#include <expected>
#include <string>

#include "platform/device/DeviceError.h"

namespace platform::device {

// The machine's host name, from gethostname.
std::expected<std::string, DeviceError> hostName();

}  // namespace platform::device
