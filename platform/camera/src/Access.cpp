#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/camera/CameraSystem.h"

namespace platform::camera {

// There is no system prompt on this platform: access is whatever opening the device node says.
Access accessByOpening(const std::string& node) {
  if (node.empty()) return Access::notDetermined;
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return Access::authorized;
  }
  if (errno == EACCES || errno == EPERM) return Access::denied;
  return Access::notDetermined;
}

}  // namespace platform::camera
