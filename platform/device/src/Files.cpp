#include "platform/device/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform::device {
namespace {

DeviceError errnoError(const std::filesystem::path& path, int error) {
  return DeviceError{"The file \"" + path.string() + "\" couldn't be read: " + std::strerror(error)};
}

}  // namespace

std::expected<std::string, DeviceError> readFile(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errnoError(path, errno));

  std::string contents;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      contents.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(errnoError(path, error));
    }
  }
  ::close(fd);
  return contents;
}

std::expected<std::vector<std::string>, DeviceError> listDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) {
    return std::unexpected(
        DeviceError{"The folder \"" + path.string() + "\" couldn't be listed: " + ec.message()});
  }
  std::vector<std::string> names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return std::unexpected(
        DeviceError{"The folder \"" + path.string() + "\" couldn't be listed: " + ec.message()});
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform::device
