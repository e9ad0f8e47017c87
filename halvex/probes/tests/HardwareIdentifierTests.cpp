/*
 * Checks that the hardware UUID and serial number are the stored text of two DMI files, less one
 * newline at the end, and that a missing, empty or unreadable file gives no value. Fixture trees
 * supply the fixed cases, a temporary tree shows that nothing is cached, and the live test works
 * out the expected text from the machine's own files. A last test covers the SupportedValue type.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "FixtureHost.h"
#include "halvex/probes/HardwareIdentifiers.h"

namespace halvex {
namespace {

using testing::fixture;
using testing::UnreadableFilesHost;

constexpr const char* kUuidPath = "/sys/class/dmi/id/product_uuid";
constexpr const char* kSerialPath = "/sys/class/dmi/id/product_serial";

TEST(HardwareIdentifiersTest, PlainForms) {
  struct Case {
    const char* name;
    // A pointer to the base lets one table hold plain rooted hosts and hosts with unreadable
    // files.
    std::shared_ptr<ProbeHost> host;
    std::optional<std::string> uuid, serial;
  };
  const Case cases[] = {
      // As stored: case kept, inner and outer spaces kept, only the newline dropped.
      {"value", std::make_shared<RootedHost>(fixture("debian12")), "4c4c4544-0042-3510-8052-B4C04F565931",
       " C02XL0GZ JGH6 "},
      {"no DMI", std::make_shared<RootedHost>(fixture("nodmi")), std::nullopt, std::nullopt},
      {"serial missing", std::make_shared<RootedHost>(fixture("partialdmi")), "A1B2", std::nullopt},
      // An empty file holds no identifier; a second newline is part of the stored text.
      {"empty and doubled newline", std::make_shared<RootedHost>(fixture("buildid")), std::nullopt, "Serial\n"},
      {"unreadable", std::make_shared<UnreadableFilesHost>(fixture("debian12"), std::set<std::string>{kUuidPath, kSerialPath}),
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fetchHardwareUUID(*c.host), c.uuid) << c.name;
    EXPECT_EQ(fetchHardwareSerialNumber(*c.host), c.serial) << c.name;
  }
}

TEST(HardwareIdentifiersTest, ReadAfreshOnEveryCall) {
  const auto root = std::filesystem::temp_directory_path() / ("halvex_identifiers_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "sys/class/dmi/id");
  const RootedHost host(root);
  // The folder exists but the file does not yet; this empty result must not be remembered for the
  // next call.
  EXPECT_EQ(fetchHardwareSerialNumber(host), std::nullopt);
  // The temporary stream closes at the end of the statement, so the text is in the file before it
  // is fetched.
  std::ofstream(root / "sys/class/dmi/id/product_serial") << "FIRST\n";
  EXPECT_EQ(fetchHardwareSerialNumber(host), "FIRST");
  std::ofstream(root / "sys/class/dmi/id/product_serial") << "SECOND\n";
  EXPECT_EQ(fetchHardwareSerialNumber(host), "SECOND");
  std::filesystem::remove_all(root);
}

TEST(HardwareIdentifiersTest, LiveAnswersAreHonest) {
  // Whatever this machine has: the identifier is exactly the file's text, or nothing when the
  // file cannot be read (no DMI, or not root).
  const RootedHost root("/");
  for (const auto& [path, fetched] : {std::pair{kUuidPath, fetchHardwareUUID()},
                                      std::pair{kSerialPath, fetchHardwareSerialNumber()}}) {
    const auto text = root.readFile(path);
    // A file with only a newline is empty once that newline is dropped, so it counts as holding no
    // identifier.
    if (!text || *text == "\n" || text->empty()) {
      EXPECT_EQ(fetched, std::nullopt) << path;
    } else {
      std::string stored = *text;
      // Only one newline goes: "A\n\n" is expected as "A\n".
      if (stored.ends_with('\n')) stored.pop_back();
      EXPECT_EQ(fetched, stored) << path;
    }
  }
}

TEST(SupportedValueTest, CarriesAFactOrUnsupported) {
  const auto value = SupportedValue<std::string>::value("x");
  EXPECT_TRUE(value.isValue());
  EXPECT_EQ(value.fact(), "x");
  EXPECT_TRUE(SupportedValue<std::string>::unsupported().isUnsupported());
  EXPECT_NE(value, SupportedValue<std::string>::unsupported());
}

}  // namespace
}  // namespace halvex
