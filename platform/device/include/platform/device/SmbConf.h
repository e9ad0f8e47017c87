#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/device/Files.h"

namespace platform::device {

inline constexpr std::string_view kSmbConfPath = "/etc/samba/smb.conf";

// The `workgroup` of the [global] section of an smb.conf text. Section and key names ignore case;
// lines starting with ';' or '#' are comments. Nothing when the section or key is missing or the
// value is empty.
std::optional<std::string> workgroupFromSmbConf(std::string_view text);

// The workgroup configured in /etc/samba/smb.conf; nothing when the file cannot be read.
std::optional<std::string> readWorkgroup(const FileReader& read);

}  // namespace platform::device
