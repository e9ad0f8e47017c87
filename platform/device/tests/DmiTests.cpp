/*
 * Checks how DMI values are read, with dmiValue on raw text and readDmi through a reader backed by
 * a map, so the results do not depend on the machine running the tests.
 */
#include "platform/device/Dmi.h"

#include <gtest/gtest.h>

#include <map>

namespace platform::device {
namespace {

// A reader over an in-memory file table; a missing entry fails like an absent file.
FileReader tableReader(std::map<std::string, std::string> files) {
  // The closure owns the moved table, so the reader stays valid after this function returns.
  return [files = std::move(files)](const std::string& path) -> std::expected<std::string, DeviceError> {
    if (const auto it = files.find(path); it != files.end()) return it->second;
    return std::unexpected(DeviceError{"missing " + path});
  };
}

TEST(DmiTest, ValueDropsOnlyTheOneTrailingNewlineAndKeepsCase) {
  EXPECT_EQ(dmiValue("4c4c4544-00AB\n"), "4c4c4544-00AB");
  EXPECT_EQ(dmiValue(" Spaced Serial \n"), " Spaced Serial ");
  EXPECT_EQ(dmiValue("two\n\n"), "two\n");
  EXPECT_EQ(dmiValue("no-newline"), "no-newline");
  EXPECT_EQ(dmiValue(""), "");
}

TEST(DmiTest, ReadsEachFieldFromItsSysfsFile) {
  const auto read = tableReader({{"/sys/class/dmi/id/product_uuid", "UUID-1\n"},
                                 {"/sys/class/dmi/id/product_serial", "SERIAL\n"},
                                 {"/sys/class/dmi/id/product_name", "Model 7\n"}});
  EXPECT_EQ(readDmi(DmiField::productUuid, read), "UUID-1");
  EXPECT_EQ(readDmi(DmiField::productSerial, read), "SERIAL");
  EXPECT_EQ(readDmi(DmiField::productName, read), "Model 7");
}

TEST(DmiTest, MissingUnreadableOrEmptyFilesAreFailures) {
  // Two different failures are set up. The serial file exists but is empty once its newline is
  // dropped, and the uuid file is absent, in which case the reader's own message must come through
  // unchanged.
  const auto read = tableReader({{"/sys/class/dmi/id/product_serial", "\n"}});
  const auto uuid = readDmi(DmiField::productUuid, read);
  ASSERT_FALSE(uuid.has_value());
  EXPECT_EQ(uuid.error().message, "missing /sys/class/dmi/id/product_uuid");
  EXPECT_FALSE(readDmi(DmiField::productSerial, read).has_value());
}

}  // namespace
}  // namespace platform::device
