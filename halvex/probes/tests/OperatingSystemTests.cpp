#include <gtest/gtest.h>

#include "FixtureHost.h"
#include "halvex/probes/OperatingSystem.h"

namespace halvex {
namespace {

using testing::fixture;

TEST(BuildFromVersionStringTest, Cases) {
  struct Case {
    const char* text;
    std::optional<std::string> build;
  };
  const Case cases[] = {
      {"Version 10.15.7 (Build 19H15)", "19H15"},
      {"Version 14.0 (Build 23A5286g beta)", "23A5286g"},
      {"Version 11.0 (build 20A5343i)", "20A5343i"},
      {"Version 12.11.0", std::nullopt},
      {"Version 13.1 (Build)", std::nullopt},            // one word, no space inside
      {"Version 13.1 (Other 22C65)", std::nullopt},      // not a "B" part
      {"Version 13 (x) (Build  22C65)", "22C65"},        // empty pieces dropped
      {"(Build 1) and (Build 2)", "1"},                  // greedy: runs to the last ")"; second piece
      {"(B x)(y z)", "xy"},                              // matched whole; parentheses removed, "xy" is one piece
      {"(Build 1-2)", std::nullopt},                     // "-" is not a letter or digit before ")"
      {"(Build a\nb)", std::nullopt},                    // "." does not cross a line break
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(buildFromVersionString(c.text), c.build) << c.text;
}

TEST(ProcessInfoTest, BuildOnlyWhereTheSystemNamesOne) {
  EXPECT_EQ(ProcessInfo::build(RootedHost(fixture("buildid"))), "23C71");
  EXPECT_EQ(ProcessInfo::build(RootedHost(fixture("debian12"))), std::nullopt);
}

TEST(SysctlTest, RawValues) {
  EXPECT_EQ(Sysctl::rawValue(Sysctl::hwModel), "hw.model");
  EXPECT_EQ(Sysctl::fromRawValue("hw.model"), Sysctl::hwModel);
  EXPECT_EQ(Sysctl::fromRawValue("hw.Model"), std::nullopt);
  EXPECT_EQ(Sysctl::fromRawValue(""), std::nullopt);
}

TEST(ModelTest, TheProductNameOrEmptyWhenUnreadable) {
  EXPECT_EQ(model(RootedHost(fixture("debian12"))), "Latitude 7490");
  EXPECT_EQ(Sysctl::valueFor(Sysctl::hwModel, RootedHost(fixture("debian12"))), "Latitude 7490");
  EXPECT_EQ(model(RootedHost(fixture("nodmi"))), "");
  EXPECT_EQ(model(testing::UnreadableFilesHost(fixture("debian12"), {"/sys/class/dmi/id/product_name"})), "");
}

}  // namespace
}  // namespace halvex
