// Reading a small whole file, never through a final link.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/foundation/UniqueFd.h"

namespace helper::daemon {

// The file's bytes; nothing when it cannot be read or holds more than `limit` bytes.
inline std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit = 16u << 20) {
  platform::foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > limit) return std::nullopt;
  }
}

}  // namespace helper::daemon
