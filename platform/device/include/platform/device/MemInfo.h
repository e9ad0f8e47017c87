#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/device/Files.h"

namespace platform::device {

// The value of a "<Key>: <n> kB" line of /proc/meminfo, in bytes. Nothing when the key is
// missing, its number is malformed, or the bytes overflow.
std::optional<std::uint64_t> memInfoBytes(std::string_view memInfo, std::string_view key);

// The free memory: MemFree of /proc/meminfo in bytes. When it cannot be read, writes
// "Error: Failed to fetch vm statistics" to standard error and gives 0.
std::uint64_t freeMemoryBytes(const FileReader& read);

// The physical memory: the page count times the page size; 0 when the system cannot tell.
std::uint64_t physicalMemoryBytes();

}  // namespace platform::device
