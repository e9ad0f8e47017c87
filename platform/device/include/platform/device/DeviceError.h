#pragma once

#include <string>

namespace platform::device {

// The one error of the device layer: why a fact could not be read.
struct DeviceError {
  std::string message;

  friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

}  // namespace platform::device
