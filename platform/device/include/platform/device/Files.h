#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/device/DeviceError.h"

namespace platform::device {

// More than any file these readers take in: defaults, property lists, system and kernel files.
inline constexpr std::size_t kMaxFileSize = 64u << 20;

// Reads a regular file (a link to one is followed) to its end, whatever size it reports (sysfs
// and procfs files report a page or nothing), up to kMaxFileSize bytes. Anything else at the path
// (a FIFO, a device, a folder) is an error without waiting. The bytes come back unchanged.
std::expected<std::string, DeviceError> readFile(const std::filesystem::path& path);

// The names of a folder's entries, without "." and "..", sorted.
std::expected<std::vector<std::string>, DeviceError> listDirectory(const std::filesystem::path& path);

// How the readers below get at a file: the live file system, or a test's fixture tree.
using FileReader = std::function<std::expected<std::string, DeviceError>(const std::string& path)>;

// How the readers below list a folder: the entry names, sorted, without "." and "..".
using DirectoryLister =
    std::function<std::expected<std::vector<std::string>, DeviceError>(const std::string& path)>;

}  // namespace platform::device
