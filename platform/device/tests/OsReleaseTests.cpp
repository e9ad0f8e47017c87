/*
 * Tests the path from os-release text to a version string: parsing assignments, parsing dotted
 * numbers, merging the two sources and formatting. Most checks pass text straight to the
 * functions; the last one goes through a fake reader to cover the choice of file.
 */
#include "platform/device/OsRelease.h"

#include <gtest/gtest.h>

namespace platform::device {
namespace {

TEST(OsReleaseTest, ParsesShellQuotingCommentsAndJunk) {
  const auto values = parseOsRelease(
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "\n"
      "VERSION_ID='12'\r\n"
      "BUILD_ID=rolling\n"
      "PRETTY=\"say \\\"hi\\\" \\$HOME\"\n"
      "not an assignment\n"
      "=novalue\n"
      "BAD-KEY=x\n"
      "EMPTY=\n"
      "NAME=Later\n");
  // NAME is assigned twice in the text, and the later value wins.
  EXPECT_EQ(values.at("NAME"), "Later");
  EXPECT_EQ(values.at("VERSION_ID"), "12");
  EXPECT_EQ(values.at("BUILD_ID"), "rolling");
  // The file text holds \" and \$ inside double quotes, and each loses its backslash.
  EXPECT_EQ(values.at("PRETTY"), "say \"hi\" $HOME");
  EXPECT_EQ(values.at("EMPTY"), "");
  EXPECT_EQ(values.count("BAD-KEY"), 0u);
  // The five are NAME, VERSION_ID, BUILD_ID, PRETTY and EMPTY; the rejected lines leave no entry
  // behind.
  EXPECT_EQ(values.size(), 5u);
}

TEST(OsReleaseTest, VersionNumbers) {
  struct Case {
    const char* text;
    std::optional<OsVersion> expected;
  };
  // "22.04" shows that a leading zero is still read as decimal, giving 4. "12." fails on its empty
  // second part, and 99999999999 because it does not fit in 32 bits.
  const Case cases[] = {
      {"12", OsVersion{12, 0, 0, {}}},
      {"22.04", OsVersion{22, 4, 0, {}}},
      {"3.19.1", OsVersion{3, 19, 1, {}}},
      {" 12.11\n", OsVersion{12, 11, 0, {}}},
      {"1.2.3.4", std::nullopt},
      {"trixie/sid", std::nullopt},
      {"12.", std::nullopt},
      {"-1", std::nullopt},
      {"12.x", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseVersionNumbers(c.text), c.expected) << c.text;
}

TEST(OsReleaseTest, VersionFromOsReleaseRefinedByDebianVersion) {
  struct Case {
    std::optional<std::string_view> osRelease;
    std::optional<std::string_view> debianVersion;
    OsVersion expected;
  };
  // Either source is enough by itself. A build is kept even when no version number is known, as in
  // the row with BUILD_ID=rolling, whose numbers stay 0.
  const Case cases[] = {
      {"VERSION_ID=\"12\"\n", "12.11\n", {12, 11, 0, {}}},
      {"VERSION_ID=\"12\"\n", std::nullopt, {12, 0, 0, {}}},
      {"VERSION_ID=\"12\"\n", "11.7\n", {12, 0, 0, {}}},  // another release's point version refines nothing
      {"ID=debian\n", "trixie/sid\n", {0, 0, 0, {}}},
      {std::nullopt, "12.11\n", {12, 11, 0, {}}},
      {std::nullopt, std::nullopt, {0, 0, 0, {}}},
      {"VERSION_ID=22.04\n", std::nullopt, {22, 4, 0, {}}},
      {"ID=arch\nBUILD_ID=rolling\n", std::nullopt, {0, 0, 0, "rolling"}},
      {"VERSION_ID=40\nBUILD_ID=\"2024.1 x\"\n", std::nullopt, {40, 0, 0, "2024.1 x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(osVersionFrom(c.osRelease, c.debianVersion), c.expected)
        << c.osRelease.value_or("(none)") << " / " << c.debianVersion.value_or("(none)");
  }
}

TEST(OsReleaseTest, VersionStringNamesTheBuildOnlyWhenThereIsOne) {
  EXPECT_EQ(versionString({12, 11, 0, {}}), "Version 12.11.0");
  EXPECT_EQ(versionString({40, 0, 0, "B1"}), "Version 40.0.0 (Build B1)");
}

TEST(OsReleaseTest, ReadFallsBackToUsrLibOsRelease) {
  // Reads of other paths fail, so the version can only come from the fallback file. The failed
  // debian_version read must not disturb it.
  const FileReader read = [](const std::string& path) -> std::expected<std::string, DeviceError> {
    if (path == "/usr/lib/os-release") return "VERSION_ID=3.19.1\n";
    return std::unexpected(DeviceError{"missing"});
  };
  EXPECT_EQ(readOsVersion(read), (OsVersion{3, 19, 1, {}}));
}

}  // namespace
}  // namespace platform::device
