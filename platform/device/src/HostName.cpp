#include "platform/device/HostName.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::device {

std::expected<std::string, DeviceError> hostName() {
  char buffer[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) {
    return std::unexpected(DeviceError{std::string("gethostname failed: ") + std::strerror(errno)});
  }
  // gethostname does not promise a terminating zero when it truncates; the buffer's last byte
  // is never written, so the text always ends.
  return std::string(buffer);
}

}  // namespace platform::device
