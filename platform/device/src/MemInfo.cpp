/*
 * Reports free memory from the kernel's meminfo text and total physical memory from sysconf, both
 * in bytes, with 0 standing for failure.
 */
#include "platform/device/MemInfo.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "TextFields.h"

namespace platform::device {

std::optional<std::uint64_t> memInfoBytes(std::string_view memInfo, std::string_view key) {
  for (const std::string_view line : detail::lines(memInfo)) {
    // Requiring the colon right after the key keeps "Active" from matching "Active(anon)".
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    const auto fields = detail::split(line.substr(key.size() + 1), " \t\r");
    // The first line with the key decides; if it is malformed, later lines are not tried.
    if (fields.empty() || fields.size() > 2) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), value);
    if (error != std::errc{} || end != fields[0].data() + fields[0].size()) return std::nullopt;
    if (fields.size() == 1) return value;
    if (fields[1] != "kB") return std::nullopt;
    // Checked before multiplying, as the product would otherwise wrap. "1024 kB" gives 1048576.
    if (value > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return value * 1024;
  }
  return std::nullopt;
}

std::uint64_t freeMemoryBytes(const FileReader& read) {
  const auto contents = read("/proc/meminfo");
  if (contents) {
    if (const auto bytes = memInfoBytes(*contents, "MemFree")) return *bytes;
  }
  std::fputs("Error: Failed to fetch vm statistics\n", stderr);
  return 0;
}

std::uint64_t physicalMemoryBytes() {
  // sysconf returns -1 when it cannot tell, hence the signed type and the test before the casts.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace platform::device
