/*
 * Turns the kernel's mount table into mount entries and finds out, for the device behind a mount,
 * its label and whether it is encrypted or removable. parseMountInfo supplies the entries and
 * volumeMounts narrows them to one per device. blockDeviceFacts then resolves an entry to a kernel
 * device name and walks down the devices it is built on. Facts are three-valued: an empty optional
 * means unknown and is kept apart from false all the way up. File access goes through the caller's
 * reader and lister.
 */
#include "platform/device/MountTable.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

namespace platform::device {
namespace {

// Runs of spaces count as one separator, so no empty field is produced. The views point into
// `line` and must not outlive its text.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash in paths as "\040", "\011", "\012", "\134".
std::string unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only a backslash with three octal digits is decoded; anything else is copied as it stands.
    // "\040" is 0*64 + 4*8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
        isOctal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // Three octal digits reach 511, which does not fit a byte, so larger values stay literal.
      if (value <= 0xFF) {
        out += static_cast<char>(value);
        // Skipping the digits makes this a single pass: a backslash decoded from "\134" is never
        // taken as the start of another escape.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::optional<std::pair<unsigned, unsigned>> parseDeviceNumber(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major = 0, minor = 0;
  const auto majorText = text.substr(0, colon), minorText = text.substr(colon + 1);
  auto [m1, e1] = std::from_chars(majorText.data(), majorText.data() + majorText.size(), major);
  auto [m2, e2] = std::from_chars(minorText.data(), minorText.data() + minorText.size(), minor);
  // Both halves must be numbers to their last character: "8:1" gives {8, 1}, while "8:", "8:1x"
  // and a number too large for unsigned give nothing.
  if (e1 != std::errc() || m1 != majorText.data() + majorText.size() || e2 != std::errc() ||
      m2 != minorText.data() + minorText.size() || majorText.empty() || minorText.empty()) {
    return std::nullopt;
  }
  return std::pair{major, minor};
}

bool isBlockDeviceFileSystem(const MountEntry& entry) { return entry.source.starts_with("/dev/"); }

std::optional<std::string> readTrimmed(const FileReader& read, const std::string& path) {
  auto contents = read(path);
  if (!contents) return std::nullopt;
  std::string text = std::move(*contents);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string classPath(const std::string& name) { return "/sys/class/block/" + name; }

// Whether `name` is a sysfs block device name (no path separators, no climbing).
bool plainName(std::string_view name) {
  // Names from sysfs, uevent files and the mount source are joined into paths, so a separator or
  // ".." would lead to a different folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The kernel's name of the device behind a mount ("sda1", "dm-0"), or nothing.
std::optional<std::string> kernelName(const MountEntry& mount, const FileReader& read, const DirectoryLister& list) {
  // Major 0 marks an anonymous device number, which has no entry under /sys/dev/block. When the
  // uevent file is missing or has no usable DEVNAME, the mount source is tried instead.
  if (mount.major != 0) {
    if (auto uevent = read("/sys/dev/block/" + std::to_string(mount.major) + ":" + std::to_string(mount.minor) + "/uevent")) {
      std::string_view text = *uevent;
      while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        if (line.starts_with("DEVNAME=") && plainName(line.substr(8))) return std::string(line.substr(8));
        text.remove_prefix(std::min(end + 1, text.size()));
      }
    }
  }
  // File systems with an anonymous device number (btrfs) name their device only as the source.
  std::string_view source = mount.source;
  // A mapper name such as "/dev/mapper/root" is not a kernel name, so the dm devices are searched
  // for the one whose dm/name is "root", giving for example "dm-0".
  if (source.starts_with("/dev/mapper/")) {
    const std::string mapped(source.substr(12));
    if (auto names = list("/sys/block")) {
      for (const auto& name : *names) {
        if (name.starts_with("dm-") && readTrimmed(read, "/sys/block/" + name + "/dm/name") == mapped) return name;
      }
    }
    return std::nullopt;
  }
  // The read of the device's dev file confirms that the kernel knows a block device of this name.
  if (source.starts_with("/dev/") && plainName(source.substr(5)) && read(classPath(std::string(source.substr(5))) + "/dev")) {
    return std::string(source.substr(5));
  }
  return std::nullopt;
}

// An unreadable file or any text other than "0" or "1" is unknown, not false.
std::optional<bool> readFlag(const FileReader& read, const std::string& path) {
  const auto text = readTrimmed(read, path);
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

// A partition's removable flag lives on its disk.
std::optional<bool> ownRemovable(const std::string& name, const FileReader& read, const DirectoryLister& list) {
  // Without a partition file the device is a whole one with its own flag. For the partition sda1,
  // the disk is found by the existence of /sys/block/sda/sda1/partition, and
  // /sys/block/sda/removable is read.
  if (!read(classPath(name) + "/partition")) return readFlag(read, classPath(name) + "/removable");
  if (auto disks = list("/sys/block")) {
    for (const auto& disk : *disks) {
      if (plainName(disk) && read("/sys/block/" + disk + "/" + name + "/partition")) {
        return readFlag(read, "/sys/block/" + disk + "/removable");
      }
    }
  }
  return std::nullopt;
}

// What is known about a device together with everything below it; empty means unknown.
struct StackFacts {
  std::optional<bool> encrypted;
  std::optional<bool> removable;
};

// Any true wins; otherwise false only when every part is known.
std::optional<bool> anyOf(const std::vector<std::optional<bool>>& parts) {
  // {false, true, unknown} gives true, {false, unknown} gives unknown and {false, false} gives
  // false. An empty list would give false, but stackFacts puts in the device's own fact first.
  bool unknown = false;
  for (const auto& part : parts) {
    if (part == true) return true;
    if (!part) unknown = true;
  }
  if (unknown) return std::nullopt;
  return false;
}

// The facts of a device and of every device it is built on (its "slaves": the disk under a
// dm-crypt mapping, the mapping under a logical volume).
StackFacts stackFacts(const std::string& name, const FileReader& read, const DirectoryLister& list, int depth,
                      std::set<std::string>& seen) {
  // The depth limit and the set of visited names end the recursion even if the links form a loop.
  // A device cut off here, or one without a dev file, counts as unknown rather than as
  // unencrypted.
  if (depth > 16 || !seen.insert(name).second || !read(classPath(name) + "/dev")) return {};
  const auto uuid = readTrimmed(read, classPath(name) + "/dm/uuid");
  // Device-mapper UUIDs of dm-crypt mappings start with "CRYPT-". A device with no dm/uuid, such
  // as a plain partition, starts out as false.
  std::vector<std::optional<bool>> encrypted{uuid.has_value() && uuid->starts_with("CRYPT-")};
  std::vector<std::optional<bool>> removable{ownRemovable(name, read, list)};
  if (auto slaves = list(classPath(name) + "/slaves")) {
    for (const auto& slave : *slaves) {
      if (!plainName(slave)) continue;
      // A logical volume has no "CRYPT-" UUID itself, but if it lies on a dm-crypt mapping the
      // true from below makes the whole stack encrypted.
      const StackFacts below = stackFacts(slave, read, list, depth + 1, seen);
      encrypted.push_back(below.encrypted);
      removable.push_back(below.removable);
    }
  }
  return StackFacts{anyOf(encrypted), anyOf(removable)};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The device manager writes unsafe bytes of a label as "\xNN".
std::string decodeHexEscapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits are checked first, so hexValue's -1 never enters the sum. "My\x20Disk"
    // becomes "My Disk", as 2*16 + 0 = 32.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hexValue(text[i + 2]) >= 0 &&
        hexValue(text[i + 3]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> deviceManagerLabel(const std::string& name, const FileReader& read) {
  const auto number = readTrimmed(read, classPath(name) + "/dev");
  // The number becomes part of the next path, so it must have the major:minor form; "8:1" leads to
  // /run/udev/data/b8:1.
  if (!number || !parseDeviceNumber(*number)) return std::nullopt;
  const auto data = read("/run/udev/data/b" + *number);
  if (!data) return std::nullopt;
  std::optional<std::string> encoded, plain;
  std::string_view text = *data;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    if (line.starts_with("E:ID_FS_LABEL_ENC=")) encoded = decodeHexEscapes(line.substr(18));
    if (line.starts_with("E:ID_FS_LABEL=")) plain = std::string(line.substr(14));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  // The encoded form wins because it preserves characters that the plain property replaces. An
  // empty label counts as no label.
  auto label = encoded ? encoded : plain;
  if (label && label->empty()) return std::nullopt;
  return label;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));

    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const auto fields = splitFields(line);
    // The number of optional fields varies, so the type and source are located from the "-" and
    // not by a fixed index. Six fields must precede it and two must follow.
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 3) {
      continue;
    }
    const auto number = parseDeviceNumber(fields[2]);
    if (!number) continue;
    // Escapes are decoded only after splitting; doing it earlier would let a space inside a path
    // break it into two fields.
    entries.push_back(MountEntry{number->first, number->second, unescaped(fields[3]), unescaped(fields[4]),
                                 unescaped(separator[1]), unescaped(separator[2])});
  }
  return entries;
}

std::vector<MountEntry> volumeMounts(const std::vector<MountEntry>& entries) {
  std::vector<MountEntry> volumes;
  std::set<std::pair<unsigned, unsigned>> seen;
  for (const auto& entry : entries) {
    // Requiring root "/" leaves out bind mounts of a subfolder, which show only part of a file
    // system.
    if (!isBlockDeviceFileSystem(entry) || entry.root != "/") continue;
    // The first mount of each device number is kept, in table order, so a volume mounted twice is
    // listed once.
    if (seen.insert({entry.major, entry.minor}).second) volumes.push_back(entry);
  }
  return volumes;
}

BlockDeviceFacts blockDeviceFacts(const MountEntry& mount, const FileReader& read, const DirectoryLister& list) {
  const auto name = kernelName(mount, read, list);
  // With no device name all facts stay unknown.
  if (!name) return {};
  std::set<std::string> seen;
  const StackFacts facts = stackFacts(*name, read, list, 0, seen);
  return BlockDeviceFacts{deviceManagerLabel(*name, read), facts.encrypted, facts.removable};
}

std::optional<bool> rootOnDmCrypt(const FileReader& read, const DirectoryLister& list) {
  const auto table = read(std::string(kMountInfoPath));
  if (!table) return std::nullopt;
  const auto entries = parseMountInfo(*table);
  // The last mount on "/" is the one in view.
  const auto root = std::find_if(entries.rbegin(), entries.rend(), [](const MountEntry& e) { return e.mountPoint == "/"; });
  // A root that is not backed by a /dev/ source, such as an overlay, gives unknown rather than
  // "not encrypted".
  if (root == entries.rend() || !isBlockDeviceFileSystem(*root)) return std::nullopt;
  return blockDeviceFacts(*root, read, list).encrypted;
}

}  // namespace platform::device
