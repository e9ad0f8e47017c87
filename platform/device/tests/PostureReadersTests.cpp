/*
 * Tests the readers that report a device's state: battery, network path, memory, workgroup, group
 * names and fingerprint reader. Most cases fill a MemoryTree with the files a machine would have
 * and pass its reader and lister to the code under test, so odd or missing files are easy to
 * stage. Tool output is faked with a small lambda, and physicalMemoryBytes is the one check here
 * that asks the real machine.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/device/Groups.h"
#include "platform/device/LocalAuthentication.h"
#include "platform/device/MemInfo.h"
#include "platform/device/NetworkInterfaces.h"
#include "platform/device/PowerSupply.h"
#include "platform/device/SmbConf.h"

#include "MemoryTree.h"

namespace platform::device {
namespace {

using Tree = MemoryTree;

// Joins the two steps a caller performs. A missing current reading counts as 0, but a missing
// maximum still yields no percentage.
std::optional<std::int64_t> percentageOf(const std::optional<PowerSourceDescription>& battery) {
  if (!battery) return std::nullopt;
  return batteryPercentage(battery->currentCapacity.value_or(0), battery->maxCapacity);
}

TEST(PowerSupplyTest, FirstBatteryByNameGivesChargingAndPercentage) {
  const std::string ps = "/sys/class/power_supply/";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<bool> isCharging;  // absent: no battery found
    std::optional<std::int64_t> percentage;
  };
  // The rows cover each source of the percentage: the capacity file directly, energy 40 of 80 for
  // 50, and charge 1000 of 4000 for 25. A capacity of -5 is refused as a number, so 3 of 4 gives
  // 75 instead. A status of Full, or none at all, counts as not charging.
  const std::vector<Case> cases = {
      {"charging at 80",
       {{ps + "AC/type", "Mains\n"}, {ps + "BAT0/type", "Battery\n"}, {ps + "BAT0/status", "Charging\n"},
        {ps + "BAT0/capacity", "80\n"}},
       true, 80},
      {"discharging",
       {{ps + "BAT0/type", "Battery\n"}, {ps + "BAT0/status", "Discharging\n"}, {ps + "BAT0/capacity", "55\n"}},
       false, 55},
      {"energy files",
       {{ps + "BAT1/type", "Battery\n"}, {ps + "BAT1/status", "Full\n"}, {ps + "BAT1/energy_now", "40\n"},
        {ps + "BAT1/energy_full", "80\n"}},
       false, 50},
      {"charge files, no status",
       {{ps + "BAT1/type", "Battery\n"}, {ps + "BAT1/charge_now", "1000\n"}, {ps + "BAT1/charge_full", "4000\n"}},
       false, 25},
      {"first battery by name wins",
       {{ps + "BAT1/type", "Battery\n"}, {ps + "BAT1/capacity", "10\n"}, {ps + "BAT0/type", "Battery\n"},
        {ps + "BAT0/capacity", "90\n"}},
       false, 90},
      {"AC only", {{ps + "AC/type", "Mains\n"}, {ps + "AC/online", "1\n"}}, std::nullopt, std::nullopt},
      {"no power supplies", {}, std::nullopt, std::nullopt},
      {"maximum 0", {{ps + "BAT0/type", "Battery\n"}, {ps + "BAT0/energy_now", "40\n"}, {ps + "BAT0/energy_full", "0\n"}},
       false, std::nullopt},
      {"maximum missing", {{ps + "BAT0/type", "Battery\n"}, {ps + "BAT0/energy_now", "40\n"}}, false, std::nullopt},
      {"capacity abc, no other files", {{ps + "BAT0/type", "Battery\n"}, {ps + "BAT0/capacity", "abc\n"}}, false,
       std::nullopt},
      {"capacity -5 falls back to charge files",
       {{ps + "BAT0/type", "Battery\n"}, {ps + "BAT0/capacity", "-5\n"}, {ps + "BAT0/charge_now", "3\n"},
        {ps + "BAT0/charge_full", "4\n"}},
       false, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder exists in the tree only through the files below it, so the row with no files makes
    // the lister fail, while "AC only" lists a folder without a battery.
    const Tree tree{c.files};
    const auto battery = readBattery(tree.reader(), tree.lister());
    // Has to stop the test on a mismatch, because the next check dereferences the expected value
    // whenever a battery was found.
    ASSERT_EQ(battery.has_value(), c.isCharging.has_value());
    if (battery) {
      EXPECT_EQ(battery->isCharging, *c.isCharging);
    }
    EXPECT_EQ(percentageOf(battery), c.percentage);
  }
}

TEST(PowerSupplyTest, PercentageIsAbsentWhereTheQuotientIsNoNumberOrTooLarge) {
  EXPECT_EQ(batteryPercentage(40, 80), 50);
  EXPECT_EQ(batteryPercentage(1, 3), 33);  // truncated toward zero
  EXPECT_EQ(batteryPercentage(-1, 3), -33);
  EXPECT_EQ(batteryPercentage(40, std::nullopt), std::nullopt);
  EXPECT_EQ(batteryPercentage(40, 0), std::nullopt);
  // Refused before any division, which would otherwise give -50.
  EXPECT_EQ(batteryPercentage(40, -80), std::nullopt);
  EXPECT_EQ(batteryPercentage(INT64_MAX, 1), std::nullopt);  // 100 × int64 max does not fit
  // 100 × (int64 max / 100) is below int64 max, but its double rounds up to 2^63.
  EXPECT_EQ(batteryPercentage(INT64_MAX / 100, 1), std::nullopt);
  // 10^12 times 100 is 10^14, well inside the range, so large values as such are not rejected.
  EXPECT_EQ(batteryPercentage(1000000000000, 1), 100000000000000);
}

TEST(PowerSupplyTest, SysfsCountTakesOnlyPlainNonNegativeNumbers) {
  EXPECT_EQ(sysfsCount("80\n"), 80);
  EXPECT_EQ(sysfsCount(" 0 "), 0);
  // Several of these begin with a valid number: "0x10" parses as 0 up to the x, "1.5" as 1 and "8
  // 0" as 8. They fail because the whole trimmed text must be consumed. The twenty nines overflow
  // 64 bits.
  for (const char* bad : {"", "\n", "abc", "-5", "+5", "8 0", "99999999999999999999", "0x10", "1.5"}) {
    EXPECT_EQ(sysfsCount(bad), std::nullopt) << bad;
  }
}

// An interface folder: operstate, type, and optional extras.
void addInterface(Tree& tree, const std::string& name, const std::string& type, const std::string& state = "up",
                  std::map<std::string, std::string> extra = {}) {
  const std::string base = "/sys/class/net/" + name + "/";
  tree.files[base + "operstate"] = state + "\n";
  tree.files[base + "type"] = type + "\n";
  // An extra name may contain a slash, as in "wireless/x", which makes a subfolder appear in the
  // tree's listing.
  for (auto& [file, contents] : extra) tree.files[base + file] = contents;
}

std::string v4Route(const std::string& name, const std::string& destination, const std::string& flags = "0003",
                    const std::string& mask = "00000000") {
  // Fields are separated by tabs in the order of the column titles below. With its default mask
  // and a destination of all zeros, the row is a default route.
  return name + "\t" + destination + "\t0101A8C0\t" + flags + "\t0\t0\t100\t" + mask + "\t0\t0\t0\n";
}

// Comes first in the IPv4 tables built below, and its titles are not hex numbers, so the parser
// has to get past it without taking it for a route.
constexpr const char* kRouteHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(NetworkPathTest, InterfacesUpWithADefaultRouteDecideTheKinds) {
  struct Case {
    const char* name;
    Tree tree;
    std::vector<InterfaceKind> kinds;
  };
  // Each block below fills a tree of its own and stores a copy of it with the kinds expected from
  // it.
  std::vector<Case> cases;
  {
    Tree t;
    addInterface(t, "eth0", "1");
    // Its type is 1, just like that of eth0, so the type alone cannot tell them apart; the
    // wireless folder can. MemoryTree has no empty folders, hence the dummy entry x.
    addInterface(t, "wlan0", "1", "up", {{"wireless/x", ""}});
    addInterface(t, "lo", "772", "unknown", {{"carrier", "1\n"}});
    // eth0 has both a default route and a subnet route, yet ethernet is expected once. lo has a
    // carrier but no route, so it adds nothing.
    t.files["/proc/net/route"] = std::string(kRouteHeader) + v4Route("eth0", "00000000") + v4Route("wlan0", "00000000") +
                                 v4Route("eth0", "0001A8C0", "0001", "00FFFFFF");
    cases.push_back({"wlan0 and eth0", t, {InterfaceKind::ethernet, InterfaceKind::wifi}});
  }
  {
    Tree t;
    addInterface(t, "eth0", "1");
    // The type is again 1, and the DEVTYPE line in uevent marks the link as cellular.
    addInterface(t, "wwan0", "1", "up", {{"uevent", "DEVTYPE=wwan\nINTERFACE=wwan0\n"}});
    t.files["/proc/net/route"] = std::string(kRouteHeader) + v4Route("wwan0", "00000000");
    // eth0 has its default route only in this table, so both route files must be read to get both
    // kinds.
    t.files["/proc/net/ipv6_route"] =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000400 00000001 00000000 00000003     eth0\n";
    cases.push_back({"wwan0 and eth0 (eth0 over IPv6)", t, {InterfaceKind::ethernet, InterfaceKind::cellular}});
  }
  {
    Tree t;
    addInterface(t, "eth0", "1");
    addInterface(t, "lo", "772", "unknown", {{"carrier", "1\n"}});
    // Destination and mask are not zero here, so eth0 is up but has no default route.
    t.files["/proc/net/route"] = std::string(kRouteHeader) + v4Route("eth0", "0001A8C0", "0001", "00FFFFFF");
    // The kernel's reject route for IPv6 without a default.
    t.files["/proc/net/ipv6_route"] =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "ffffffff 00000001 00000000 00200200       lo\n";
    cases.push_back({"no default route", t, {}});
  }
  {
    Tree t;
    // Having a default route is not enough: eth0 is down and must not count.
    addInterface(t, "eth0", "1", "down");
    // A state of "unknown" with a carrier of 1 has to count as up, or the tunnel would be missed.
    addInterface(t, "tun0", "65534", "unknown", {{"carrier", "1\n"}});
    t.files["/proc/net/route"] = std::string(kRouteHeader) + v4Route("eth0", "00000000") + v4Route("tun0", "00000000");
    cases.push_back({"tun0 with a route, eth0 down", t, {InterfaceKind::other}});
  }
  {
    Tree t;
    addInterface(t, "eth0", "1");
    // The first two rows are too short, one holds bytes that are not text, and the last has a zero
    // destination and mask but flags that are not hex. None may be taken as a route, although eth0
    // itself is up.
    t.files["/proc/net/route"] = "eth0\t00000000\n eth0 \n\n\x01\xff garbage\neth0\t00000000\t0\tzz\t0\t0\t0\t00000000\n";
    t.files["/proc/net/ipv6_route"] = "0000 00\n";
    cases.push_back({"short and malformed route lines", t, {}});
  }
  cases.push_back({"nothing readable", Tree{}, {}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NetworkPath path = readNetworkPath(c.tree.reader(), c.tree.lister());
    EXPECT_EQ(path.kinds, c.kinds);
    // The path counts as satisfied exactly when at least one kind was found.
    EXPECT_EQ(path.satisfied(), !c.kinds.empty());
  }
}

TEST(NetworkPathTest, InterfaceKindTellsPhyLinksAndLoopback) {
  Tree t;
  // A phy80211 entry marks Wi-Fi here without the wireless folder used in the earlier test. An
  // interface with no files at all is reported as other, not as an error.
  addInterface(t, "wlp2s0", "1", "up", {{"phy80211/name", "phy0\n"}});
  addInterface(t, "lo", "772");
  EXPECT_EQ(interfaceKind("wlp2s0", t.reader(), t.lister()), InterfaceKind::wifi);
  EXPECT_EQ(interfaceKind("lo", t.reader(), t.lister()), InterfaceKind::loopback);
  EXPECT_EQ(interfaceKind("absent", t.reader(), t.lister()), InterfaceKind::other);
}

TEST(MemInfoTest, FreeMemoryFromMemFreeOrZeroWithALogLine) {
  const std::string memInfo = "MemTotal:       16314712 kB\nMemFree:         1234567 kB\nMemAvailable:    9000000 kB\n";
  // A kB in this file is 1024 bytes, so the result is 1264196608.
  EXPECT_EQ(memInfoBytes(memInfo, "MemFree"), 1234567ull * 1024);
  // "Mem" begins all three keys but equals none, so a prefix must not match.
  EXPECT_EQ(memInfoBytes(memInfo, "Mem"), std::nullopt);
  // A line without a unit is a plain count and is not multiplied.
  EXPECT_EQ(memInfoBytes("HugePages_Free:  3\n", "HugePages_Free"), 3u);
  // 18014398509481984 is 2^54, so it fits in 64 bits by itself, but times 1024 it is 2^64, one
  // more than the largest value. The unit MB is refused rather than converted.
  for (const char* bad : {"", "MemFree:", "MemFree: abc kB", "MemFree: 12 MB", "MemFree: -1 kB",
                          "MemFree: 99999999999999999999 kB", "MemFree: 18014398509481984 kB", "MemTot"}) {
    EXPECT_EQ(memInfoBytes(bad, "MemFree"), std::nullopt) << bad;
  }

  Tree tree;
  tree.files["/proc/meminfo"] = memInfo;
  EXPECT_EQ(freeMemoryBytes(tree.reader()), 1234567ull * 1024);
  // Covers an absent file and a file without a MemFree line. Both must give 0 and the same log
  // line.
  for (const std::optional<std::string>& contents : {std::optional<std::string>(), std::optional<std::string>("MemTotal: 1")}) {
    Tree broken;
    if (contents) broken.files["/proc/meminfo"] = *contents;
    ::testing::internal::CaptureStderr();
    // Runs between starting the capture and collecting it. GoogleTest allows one stderr capture at
    // a time, so each round has to collect its own before the next begins.
    EXPECT_EQ(freeMemoryBytes(broken.reader()), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: Failed to fetch vm statistics\n");
  }
  // The amount depends on the machine running the test, so only a value above zero can be
  // expected.
  EXPECT_GT(physicalMemoryBytes(), 0u);
}

TEST(SmbConfTest, WorkgroupOfTheGlobalSection) {
  // Section and key names match in any letter case, while the value keeps its case and inner
  // blanks, as "Lab Net" shows. Commented lines, other sections, settings before any header and a
  // header missing its bracket all yield nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[global]\n   workgroup = CORP\n   server string = x\n", "CORP"},
      {"; comment\n# workgroup = NO\n[Global]\nWorkGroup=Lab Net \n", "Lab Net"},
      {"[homes]\nworkgroup = NO\n[global]\nsecurity = user\n", std::nullopt},
      {"[global]\n;workgroup = NO\n[printers]\nworkgroup = NO\n", std::nullopt},
      {"workgroup = NOSECTION\n", std::nullopt},
      {"[global]\nworkgroup =\n", std::nullopt},
      {"[global\nworkgroup = X\n", std::nullopt},
      {"[global]\r\nworkgroup = WIN\r\n", "WIN"},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(workgroupFromSmbConf(text), expected) << text;

  Tree tree;
  EXPECT_EQ(readWorkgroup(tree.reader()), std::nullopt);
  // The reader looks into the tree when it is called, so a file added now is found by the next
  // read.
  tree.files["/etc/samba/smb.conf"] = "[global]\nworkgroup = HOME\n";
  EXPECT_EQ(readWorkgroup(tree.reader()), "HOME");
}

TEST(GroupsTest, SplitsAtBlanksAndLineBreaks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitGroupNames("staff admin\tsudo\n"), (V{"staff", "admin", "sudo"}));
  EXPECT_EQ(splitGroupNames("  \n"), V{});
  // Bytes that are not valid UTF-8 must come through unchanged and must not split a name.
  EXPECT_EQ(splitGroupNames("a\xff\xfe b"), (V{"a\xff\xfe", "b"}));
}

TEST(BiometryTypeTest, FingerprintWhenTheDaemonHasAReader) {
  // Builds a runner that gives the same answer whatever tool and arguments it is called with. The
  // answer is captured by copy because the runner outlives the parameter.
  const auto daemon = [](ToolOutput answer) {
    return [answer](const std::string&, const std::vector<std::string>&) { return answer; };
  };
  EXPECT_EQ(biometryType(daemon({0, "(objectpath '/net/reactivated/Fprint/Device/0',)\n", ""})),
            LABiometryType::touchID);
  EXPECT_EQ(biometryType(daemon({1, "", "GDBus.Error:net.reactivated.Fprint.Error.NoSuchDevice: none"})),
            LABiometryType::none);
  EXPECT_EQ(biometryType(daemon({-1, "", ""})), LABiometryType::none);
  // The runner would report a device, so none can only come from the false argument, which says
  // there is no system bus.
  EXPECT_EQ(biometryType(daemon({0, "(objectpath '/x',)", ""}), false), LABiometryType::none);
}

}  // namespace
}  // namespace platform::device
