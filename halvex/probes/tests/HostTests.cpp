/*
 * Checks a host that answers probe questions from a folder tree instead of the running system:
 * absolute paths are mapped under a fixture root, texts are repaired to valid UTF-8, and tool runs
 * go to a runner with recorded results. The rooted tests build their own hosts but share fixture
 * folders, so editing one folder can change expectations in several tests. The last test turns to
 * the shared live host and compares it with direct system calls and a real tool.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "FixtureHost.h"
#include "halvex/probes/Host.h"

namespace halvex {
namespace {

using testing::fixture;

TEST(RootedHostTest, MapsAbsolutePathsIntoTheRoot) {
  const RootedHost host(fixture("debian12"));
  EXPECT_EQ(host.readFile("/etc/debian_version"), "12.11\n");
  EXPECT_TRUE(host.fileExists("/etc/os-release"));
  EXPECT_TRUE(host.fileExists("/etc"));
  EXPECT_FALSE(host.fileExists("/etc/absent"));
  // The names are compared as a vector, so their alphabetical order matters as well as their
  // spelling.
  EXPECT_EQ(host.listDirectory("/sys/class/dmi/id"),
            (std::vector<std::string>{"product_name", "product_serial", "product_uuid"}));
}

TEST(RootedHostTest, NeverLeavesTheRoot) {
  const RootedHost host(fixture("debian12") / "etc");
  // From inside "etc", climbing up would reach the fixture's own "sys" folder and beyond.
  EXPECT_FALSE(host.fileExists("/../sys"));
  // Joined naively, this path would climb two levels and come back down to the fixture's real
  // os-release. Clamped at the root it becomes "/debian12/etc/os-release", which does not exist
  // inside "etc".
  EXPECT_FALSE(host.fileExists("/../../debian12/etc/os-release"));
  EXPECT_TRUE(host.fileExists("/../os-release"));  // ".." above "/" stays at "/"
  EXPECT_FALSE(host.fileExists("os-release"));     // only absolute paths name something
  EXPECT_FALSE(host.readFile("os-release").has_value());
}

TEST(RootedHostTest, ReadErrorsNameTheProbesPath) {
  const RootedHost host(fixture("debian12"));
  const auto missing = host.readFile("/etc/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("\"/etc/absent\""), std::string::npos) << missing.error().text();
  // The real location on disk must stay out of the message, so it reads the same whatever root is
  // in use.
  EXPECT_EQ(missing.error().text().find(fixture("debian12").string()), std::string::npos);
}

TEST(RootedHostTest, TextsAreValidUtf8ButFilesKeepTheirBytes) {
  const RootedHost host(fixture("buildid"));
  // The literal is split after \xff because "B" is a hex digit and would otherwise be taken into
  // the escape.
  EXPECT_EQ(host.readFile("/sys/class/dmi/id/product_name"), "Mac\xff" "Book\n");
  EXPECT_EQ(host.readText("/sys/class/dmi/id/product_name"), "Mac\ufffdBook\n");
  EXPECT_EQ(host.sysctlString("hw.model"), "Mac\ufffdBook");
}

TEST(RootedHostTest, RunsToolsThroughItsRunnerWithValidatedOutput) {
  auto runner = std::make_shared<FakeToolRunner>();
  // The byte C3 opens a two-byte character that the line break cuts short, so it becomes one
  // replacement character and the line break survives.
  runner->record("/usr/bin/tool", std::vector<std::string>{"status"}, ProcessResult(0, "ok\xc3\n", "warn"));
  runner->record("/usr/bin/tool", std::nullopt, ProcessResult(2, "", "usage"));
  const RootedHost host(fixture("debian12"), runner, "fixture-host");

  EXPECT_EQ(host.run("/usr/bin/tool", std::vector<std::string>{"status"}), ProcessResult(0, "ok\ufffd\n", "warn"));
  EXPECT_EQ(host.run("/usr/bin/tool"), ProcessResult(2, "", "usage"));
  const auto unrecorded = host.run("/usr/bin/tool", std::vector<std::string>{"other"});
  EXPECT_EQ(unrecorded.terminationStatus, -1);
  EXPECT_FALSE(unrecorded.standardError.empty());
  // The unrecorded run is listed too: a call is logged whether or not an answer exists.
  EXPECT_EQ(runner->calls(), (std::vector<FakeToolRunner::Call>{
                                 {"/usr/bin/tool", std::vector<std::string>{"status"}},
                                 {"/usr/bin/tool", std::nullopt},
                                 {"/usr/bin/tool", std::vector<std::string>{"other"}},
                             }));
  EXPECT_EQ(host.hostName(), "fixture-host");
}

TEST(RootedHostTest, DefaultRunnerNeverStartsARealTool) {
  const RootedHost host(fixture("debian12"));
  // Really started, this tool would return 0, so -1 proves that nothing ran.
  EXPECT_EQ(host.run("/bin/true").terminationStatus, -1);
}

TEST(RootedHostTest, OperatingSystemVersionFromTheFixture) {
  struct Case {
    const char* tree;
    OperatingSystemVersion version;
    const char* text;
  };
  const Case cases[] = {
      {"debian12", {12, 11, 0}, "Version 12.11.0"},
      {"nodmi", {3, 19, 1}, "Version 3.19.1"},
      {"buildid", {14, 2, 0}, "Version 14.2.0 (Build 23C71)"},
      {"absent-tree", {0, 0, 0}, "Version 0.0.0"},
  };
  for (const Case& c : cases) {
    const RootedHost host(fixture(c.tree));
    EXPECT_EQ(host.operatingSystemVersion(), c.version) << c.tree;
    EXPECT_EQ(host.operatingSystemVersionString(), c.text) << c.tree;
  }
}

TEST(RootedHostTest, PlatformCallsForOtherKeysAreAbsent) {
  const RootedHost host(fixture("debian12"));
  EXPECT_EQ(host.platformExpertProperty("IOPlatformModel"), std::nullopt);
  EXPECT_EQ(host.sysctlString("hw.memsize"), std::nullopt);
}

TEST(LiveHostTest, AnswersFromThisMachine) {
  const ProbeHost& host = liveHost();
  EXPECT_EQ(&host, &liveHost());
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last zero in place, so a cut-off name is still
  // terminated.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(host.hostName(), name);
  EXPECT_EQ(host.run("/bin/echo", std::vector<std::string>{"hi"}), ProcessResult(0, "hi\n", ""));
  EXPECT_TRUE(host.fileExists("/proc/self"));
}

}  // namespace
}  // namespace halvex
