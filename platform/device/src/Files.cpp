/*
 * Reads files and lists folders, turning a failure into a DeviceError whose text names the path
 * and the cause.
 */
#include "platform/device/Files.h"

#include "platform/foundation/BoundedFile.h"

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
  // The read is capped at kMaxFileSize, and a symbolic link in the last path component is followed
  // rather than refused.
  auto contents = foundation::readRegularFile(path, kMaxFileSize, foundation::FinalLink::follow);
  if (contents) return std::move(*contents);
  const auto& error = contents.error();
  // These two kinds carry an errno value, which strerror words; other kinds describe themselves
  // through text().
  if (error.kind == foundation::BoundedFileError::Kind::missing || error.kind == foundation::BoundedFileError::Kind::unreadable) {
    return std::unexpected(errnoError(path, error.error));
  }
  return std::unexpected(DeviceError{"The file \"" + path.string() + "\" couldn't be read: " + error.text()});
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
  // A failed increment makes the iterator equal to end, so the loop can finish without reaching
  // its break. Without this check a partial listing would be returned as complete.
  if (ec) {
    return std::unexpected(
        DeviceError{"The folder \"" + path.string() + "\" couldn't be listed: " + ec.message()});
  }
  // Directory iteration order is unspecified; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform::device
