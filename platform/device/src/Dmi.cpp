#include "platform/device/Dmi.h"

namespace platform::device {

std::string_view dmiPath(DmiField field) noexcept {
  switch (field) {
    case DmiField::productUuid:
      return "/sys/class/dmi/id/product_uuid";
    case DmiField::productSerial:
      return "/sys/class/dmi/id/product_serial";
    case DmiField::productName:
      return "/sys/class/dmi/id/product_name";
  }
  return {};
}

std::string dmiValue(std::string_view fileContents) {
  if (fileContents.ends_with('\n')) fileContents.remove_suffix(1);
  return std::string(fileContents);
}

std::expected<std::string, DeviceError> readDmi(DmiField field, const FileReader& read) {
  const std::string path(dmiPath(field));
  auto contents = read(path);
  if (!contents) return std::unexpected(std::move(contents.error()));
  // The kernel leaves out the file when the firmware has no such string; an empty file is the
  // same absence, not an identifier.
  std::string value = dmiValue(*contents);
  if (value.empty()) return std::unexpected(DeviceError{"\"" + path + "\" holds no value"});
  return value;
}

}  // namespace platform::device
