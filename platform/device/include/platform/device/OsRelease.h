#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/device/Files.h"

namespace platform::device {

inline constexpr std::string_view kOsReleasePath = "/etc/os-release";
inline constexpr std::string_view kOsReleaseFallbackPath = "/usr/lib/os-release";
inline constexpr std::string_view kDebianVersionPath = "/etc/debian_version";

// The KEY=value assignments of an os-release file, with shell-style quotes and backslash escapes
// removed. Comments, blank lines and lines that are not an assignment are skipped; a later
// assignment of a key replaces an earlier one.
std::map<std::string, std::string> parseOsRelease(std::string_view text);

// The operating system's version as the posture probes report it.
struct OsVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
  // The build the system names (os-release's BUILD_ID), if any.
  std::optional<std::string> build;

  friend bool operator==(const OsVersion&, const OsVersion&) = default;
};

// Up to three dot-separated decimal numbers ("12", "22.04", "3.19.1"); missing parts are 0.
// Nothing when the text is not of that form or a number does not fit in 32 bits.
std::optional<OsVersion> parseVersionNumbers(std::string_view text);

// The version from os-release's VERSION_ID, refined by the text of /etc/debian_version when that
// names a finer version of the same release ("12" and "12.11" give 12.11.0). 0.0.0 when neither
// names a version. Either text may be absent.
OsVersion osVersionFrom(std::optional<std::string_view> osRelease,
                        std::optional<std::string_view> debianVersion);

// Reads the version from the system's files through `read`.
OsVersion readOsVersion(const FileReader& read);

// "Version 12.11.0", followed by " (Build B)" when the version names a build.
std::string versionString(const OsVersion& version);

}  // namespace platform::device
