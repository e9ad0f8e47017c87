/*
 * Checks how hardware, version and device-type facts from a host become protobuf answers, where a
 * field carries an answer type next to its value. Fixture trees supply known, missing and
 * unreadable files, and the results are compared with expected messages or field by field. The
 * final test asks the live host and derives its expectations from the machine's own files, because
 * nothing about that machine can be fixed in advance.
 */
#include <gtest/gtest.h>

#include "FixtureHost.h"
#include "Sections.h"
#include "halvex/probes/HardwareAnswers.h"
#include "halvex/probes/OperatingSystem.h"

namespace halvex {
namespace {

using testing::fixture;
using testing::UnreadableFilesHost;

// An empty value or error is left unset, so stringMaybe(device::ERROR) describes a failure without
// a reason, and the two-argument form describes a plain value.
Qv_StringMaybe stringMaybe(Qv_AnswerType type, std::string value = {}, std::string error = {}) {
  Qv_StringMaybe maybe;
  maybe.mutable_answer()->set_type(type);
  if (!error.empty()) maybe.mutable_answer()->set_error(error);
  if (!value.empty()) maybe.set_value(value);
  return maybe;
}

void expectEqual(const google::protobuf::Message& actual, const google::protobuf::Message& expected,
                 const std::string& context) {
  // Comparing serialized bytes also catches a submessage that is set on one side and absent on the
  // other, even when its contents are defaults. The debug strings serve only the failure text.
  EXPECT_EQ(actual.SerializeAsString(), expected.SerializeAsString())
      << context << "\nactual:   " << actual.ShortDebugString() << "\nexpected: " << expected.ShortDebugString();
}

TEST(HardwareAnswersTest, ValueMissingUnreadableNoDmi) {
  struct Case {
    const char* name;
    std::shared_ptr<ProbeHost> host;
    Qv_StringMaybe uuid, serial;
  };
  // Values are not tidied up: one expected serial keeps its outer spaces and another keeps a line
  // break. An empty file is an ERROR like a missing one, and a missing serial leaves the UUID
  // answer untouched.
  const Case cases[] = {
      {"value", std::make_shared<RootedHost>(fixture("debian12")),
       stringMaybe(device::VALUE, "4c4c4544-0042-3510-8052-B4C04F565931"), stringMaybe(device::VALUE, " C02XL0GZ JGH6 ")},
      {"no DMI", std::make_shared<RootedHost>(fixture("nodmi")), stringMaybe(device::ERROR),
       stringMaybe(device::ERROR)},
      {"serial missing", std::make_shared<RootedHost>(fixture("partialdmi")), stringMaybe(device::VALUE, "A1B2"),
       stringMaybe(device::ERROR)},
      {"empty uuid file", std::make_shared<RootedHost>(fixture("buildid")), stringMaybe(device::ERROR),
       stringMaybe(device::VALUE, "Serial\n")},
      {"unreadable",
       std::make_shared<UnreadableFilesHost>(
           fixture("debian12"), std::set<std::string>{"/sys/class/dmi/id/product_uuid", "/sys/class/dmi/id/product_serial"}),
       stringMaybe(device::ERROR), stringMaybe(device::ERROR)},
  };
  for (const Case& c : cases) {
    const auto uuid = maybeFetchHardwareUUID(*c.host);
    const auto serial = maybeFetchHardwareSerialNumber(*c.host);
    expectEqual(uuid, c.uuid, std::string(c.name) + " uuid");
    expectEqual(serial, c.serial, std::string(c.name) + " serial");
    EXPECT_TRUE(uuid.has_answer()) << c.name;
    EXPECT_EQ(uuid.answer().error(), "") << c.name;  // a failed read has no reason to give
  }
  // The answer type comes first on the wire, then the value.
  EXPECT_EQ(maybeFetchHardwareSerialNumber(RootedHost(fixture("buildid"))).SerializeAsString(),
            std::string("\x0a\x02\x08\x03\x12\x07Serial\n", 13));
}

TEST(OsVersionSectionTest, NumbersAndBuild) {
  const auto debian = detail::osVersionSection(RootedHost(fixture("debian12")));
  EXPECT_EQ(debian.answer().type(), device::VALUE);
  EXPECT_EQ(debian.major().answer().type(), device::VALUE);
  EXPECT_EQ(debian.major().value(), 12);
  EXPECT_EQ(debian.minor().answer().type(), device::VALUE);
  EXPECT_EQ(debian.minor().value(), 11);
  EXPECT_EQ(debian.patch().answer().type(), device::VALUE);
  EXPECT_EQ(debian.patch().value(), 0);
  // Zero is also the default of the number field, so the presence of the answer is what shows that
  // the patch number was really reported.
  EXPECT_TRUE(debian.patch().has_answer());
  EXPECT_TRUE(debian.has_build());
  // A build that cannot be found marks just this field as ERROR; the section and its numbers stay
  // VALUE.
  EXPECT_EQ(debian.build().answer().type(), device::ERROR);
  EXPECT_EQ(debian.build().answer().error(), "Failed to parse build from operatingSystemVersionString");
  EXPECT_EQ(debian.build().value(), "");
  // These fields are left out altogether, which differs from carrying an ERROR answer.
  for (const bool present : {debian.has_revision(), debian.has_service_pack(), debian.has_is_server(), debian.has_sdk(),
                             debian.has_preview_sdk(), debian.has_incremental(), debian.has_security_patch()}) {
    EXPECT_FALSE(present);
  }

  const auto withBuild = detail::osVersionSection(RootedHost(fixture("buildid")));
  expectEqual(withBuild.build(), stringMaybe(device::VALUE, "23C71"), "build");
  EXPECT_EQ(withBuild.major().value(), 14);
  EXPECT_EQ(withBuild.minor().value(), 2);

  // No version named at all: still VALUE, with zeros.
  const auto none = detail::osVersionSection(RootedHost(fixture("absent-tree")));
  EXPECT_EQ(none.major().answer().type(), device::VALUE);
  EXPECT_EQ(none.major().value(), 0);
  EXPECT_EQ(none.build().answer().type(), device::ERROR);
}

TEST(DeviceTypeSectionTest, ModelAndManufacturer) {
  struct Case {
    const char* name;
    std::shared_ptr<ProbeHost> host;
    Qv_StringMaybe model;
  };
  // A missing file and an unreadable one give the same message, since the model lookup returns
  // empty text for both.
  const Case cases[] = {
      {"value", std::make_shared<RootedHost>(fixture("debian12")), stringMaybe(device::VALUE, "Latitude 7490")},
      {"no DMI", std::make_shared<RootedHost>(fixture("nodmi")),
       stringMaybe(device::ERROR, "", "Failed to read hw.model")},
      {"unreadable",
       std::make_shared<UnreadableFilesHost>(fixture("debian12"), std::set<std::string>{"/sys/class/dmi/id/product_name"}),
       stringMaybe(device::ERROR, "", "Failed to read hw.model")},
  };
  for (const Case& c : cases) {
    const auto section = detail::deviceTypeSection(*c.host);
    // The section itself stays VALUE even when its model is an ERROR, so a reader has to look at
    // the inner answers.
    EXPECT_EQ(section.answer().type(), device::VALUE) << c.name;
    expectEqual(section.model(), c.model, c.name);
    // The manufacturer is the same text for all three hosts, including those whose model cannot be
    // read.
    expectEqual(section.manufacturer(), stringMaybe(device::VALUE, "Apple"), c.name);
    EXPECT_FALSE(section.has_is_jailbroken()) << c.name;
    EXPECT_FALSE(section.has_is_rooted()) << c.name;
  }
}

TEST(LiveSectionsTest, AnswersAreHonest) {
  // What this machine says, through the same files read directly.
  const RootedHost files("/");
  const auto deviceType = detail::deviceTypeSection(liveHost());
  const auto productName = files.readFile("/sys/class/dmi/id/product_name");
  // A file holding nothing but a line break counts as no model, the same as an empty or unreadable
  // file.
  if (productName && *productName != "\n" && !productName->empty()) {
    EXPECT_EQ(deviceType.model().answer().type(), device::VALUE);
  } else {
    EXPECT_EQ(deviceType.model().answer().type(), device::ERROR);
    EXPECT_EQ(model(), "");
  }

  const auto osVersion = detail::osVersionSection(liveHost());
  const auto version = liveHost().operatingSystemVersion();
  EXPECT_EQ(osVersion.major().value(), version.majorVersion);
  EXPECT_EQ(osVersion.minor().value(), version.minorVersion);
  const auto release = files.readText("/etc/os-release");
  // The build is checked just in this direction: when the file does contain BUILD_ID= nothing is
  // asserted about it.
  if (release && release->find("BUILD_ID=") == std::string::npos) {
    EXPECT_EQ(osVersion.build().answer().type(), device::ERROR);
  }
  // The exact version is pinned only on a machine with this very release; "12.11" has no third
  // part, so the patch number is 0.
  if (const auto debian = files.readText("/etc/debian_version"); debian && *debian == "12.11\n") {
    EXPECT_EQ(version, (OperatingSystemVersion{12, 11, 0}));
  }
}

}  // namespace
}  // namespace halvex
