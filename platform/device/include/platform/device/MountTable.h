#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/DeviceError.h"
#include "platform/device/Files.h"

namespace platform::device {

inline constexpr std::string_view kMountInfoPath = "/proc/self/mountinfo";

// One line of /proc/self/mountinfo.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  // The folder of the file system that is mounted ("/" for the whole file system).
  std::string root;
  std::string mountPoint;
  std::string fileSystemType;
  // The mount source, for block-device file systems the device ("/dev/sda1").
  std::string source;

  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// The entries of a mountinfo text in table order, with the kernel's octal escapes ("\040")
// decoded. Lines that are not of the mountinfo form are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The mounted volumes: block-device file systems mounted whole (a bind mount of a sub-folder is
// not a volume), one entry per file system, the first such mount in table order.
std::vector<MountEntry> volumeMounts(const std::vector<MountEntry>& entries);

// Folders are listed through a DirectoryLister (Files.h).

// What sysfs and the device manager tell about the device under a mounted file system. Each fact
// is absent when it cannot be told.
struct BlockDeviceFacts {
  // The file system's label, as the device manager recorded it.
  std::optional<std::string> label;
  // Whether a dm-crypt device lies under the file system.
  std::optional<bool> encrypted;
  // Whether the device, or a device under it, has removable media.
  std::optional<bool> removable;

  friend bool operator==(const BlockDeviceFacts&, const BlockDeviceFacts&) = default;
};

// The facts of the device behind `mount`; all absent when the device cannot be found in sysfs.
BlockDeviceFacts blockDeviceFacts(const MountEntry& mount, const FileReader& read, const DirectoryLister& list);

// Whether the root file system lies on dm-crypt. Absent when it cannot be told: the mount table
// cannot be read, or the root is not a block-device file system (an overlay or container root).
std::optional<bool> rootOnDmCrypt(const FileReader& read, const DirectoryLister& list);

}  // namespace platform::device
