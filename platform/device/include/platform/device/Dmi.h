#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/device/DeviceError.h"
#include "platform/device/Files.h"

namespace platform::device {

// The firmware's (DMI/SMBIOS) identity strings that the kernel exports under
// /sys/class/dmi/id. Most are readable by root only, and machines without DMI (many containers,
// ARM boards, some virtual machines) have none.
enum class DmiField { productUuid, productSerial, productName };

// "/sys/class/dmi/id/product_uuid" and so on.
std::string_view dmiPath(DmiField field) noexcept;

// The value stored in a DMI file: its text without the one trailing newline the kernel adds;
// nothing else is trimmed and the case is kept.
std::string dmiValue(std::string_view fileContents);

// Reads one DMI field. Fails when the file is missing or unreadable, or holds no value.
std::expected<std::string, DeviceError> readDmi(DmiField field, const FileReader& read);

}  // namespace platform::device
