#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/device/OsRelease.h"

// The os-release and debian_version texts are outside input: split the data between them and
// make sure parsing and formatting never misbehave.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view osRelease = input.substr(0, split);
  const std::optional<std::string_view> debian =
      split == std::string_view::npos ? std::nullopt : std::optional(input.substr(split + 1));
  const auto version = platform::device::osVersionFrom(osRelease, debian);
  (void)platform::device::versionString(version);
  (void)platform::device::parseVersionNumbers(osRelease);
  return 0;
}
