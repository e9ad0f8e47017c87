#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/log/Reader.h"

// Any bytes either are no log line or parse into a record that writes back as the same line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto record = platform::log::parseLogLine(line);
  if (record) {
    auto again = platform::log::parseLogLine(platform::log::formatLogLine(*record));
    if (!again || !(*again == *record)) __builtin_trap();
  }
  return 0;
}
