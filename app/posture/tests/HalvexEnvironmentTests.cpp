/*
 * Tests the live posture operations against a temporary directory that plays the root of a machine
 * and a fake runner that answers tool calls. A test writes the files it needs, records tool
 * results, builds a host and then runs single effects to compare what they emit. The cases cover
 * an empty tree, a filled one, tool output, a fingerprint reader and malformed files. Because the
 * effects read through the host, its files and records must be in place before an effect runs, not
 * before the environment is built.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/posture/HalvexEnvironment.h"
#include "app/posture/PostureReaders.h"

namespace app::posture {
namespace {

using halvex::FakeToolRunner;
using halvex::ProcessResult;
using halvex::RootedHost;

// Runs an effect and gathers what it passes before its run returns.
template <class T>
std::vector<T> emitted(const architecture::Effect<T>& effect) {
  // The callback refers to this local vector, so it suits only effects that finish emitting before
  // run returns.
  std::vector<T> values;
  effect.run([&](T value) { values.push_back(std::move(value)); });
  return values;
}

// Checks that an effect emits exactly once and returns that value. EXPECT is used because a gtest
// ASSERT can't stand in a function that returns a value; after a failed count the caller still
// gets the first value, or a default one if there was none.
template <class T>
T only(const architecture::Effect<T>& effect) {
  auto values = emitted(effect);
  EXPECT_EQ(values.size(), 1u);
  return values.empty() ? T{} : std::move(values.front());
}

// Arguments of the gdbus call that asks for the default reader. Index 7 is the object path and
// index 9 the method, which a later test replaces to form a second call, so the positions matter.
const std::vector<std::string> kGetDefaultDevice = {"call", "--system", "--timeout", "5", "--dest", "net.reactivated.Fprint",
                                                    "--object-path", "/net/reactivated/Fprint/Manager", "--method",
                                                    "net.reactivated.Fprint.Manager.GetDefaultDevice"};

// Gives each test its own directory and a runner without records. The process id and the test name
// in the directory name keep tests that run in parallel apart.
class HalvexEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("app_posture_env_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same name may have left when it ended before TearDown.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    runner_ = std::make_shared<FakeToolRunner>();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& path, const std::string& contents) {
    // The leading slash is dropped because joining an absolute path would discard root_:
    // "/proc/meminfo" must become "proc/meminfo" below it.
    const auto file = root_ / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before an effect reads them. Binary mode writes the bytes unchanged.
    std::ofstream(file, std::ios::binary) << contents;
  }
  // Takes runner_ as it is at the call, so a test that swaps the runner has to do so before asking
  // for a host.
  RootedHost host() const { return RootedHost(root_, runner_, "fixture-host"); }

  std::filesystem::path root_;
  std::shared_ptr<FakeToolRunner> runner_;
};

// The body is the top-level value, so a test can choose a dictionary or an array.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

TEST_F(HalvexEnvironmentTest, EveryEffectIsLabelledByItsFieldAndOutputType) {
  const RootedHost h = host();
  const HalvexEnvironment env = HalvexEnvironment::live(h);
  // The table points into env's trees, so env has to stay alive while the loop runs.
  const std::vector<std::pair<const architecture::Tree<std::string>*, std::string>> labels = {
      {&env.getFirewallInfo.tree(), "getFirewallInfo: () -> Effect<Dictionary<String, Any>>"},
      {&env.isGateKeeperEnabled.tree(), "isGateKeeperEnabled: () -> Effect<Bool>"},
      {&env.getVersionInfo.tree(), "getVersionInfo: () -> Effect<(Int, Int, Int, String)>"},
      {&env.getUsername.tree(), "getUsername: () -> Effect<String>"},
      {&env.isFileVaultOn.tree(), "isFileVaultOn: () -> Effect<Optional<FileVaultStatus>>"},
      {&env.getDisks.tree(), "getDisks: () -> Effect<Array<(Optional<String>, Optional<Bool>, Optional<Bool>)>>"},
      {&env.getEnrolledAuthenticationMethods.tree(),
       "getEnrolledAuthenticationMethods: () -> Effect<(Bool, Bool, Bool, Bool)>"},
      {&env.getBatteryInformation.tree(), "getBatteryInformation: () -> Effect<(Optional<Bool>, Optional<Int>)>"},
      {&env.startNetworkTypeUpdates.tree(), "startNetworkTypeUpdates: () -> Effect<Never>"},
      {&env.getNetworkType.tree(), "getNetworkType: () -> Effect<Status>"},
      {&env.getMemoryInformation.tree(), "getMemoryInformation: () -> Effect<MemoryStats>"},
      {&env.getDetectedApps.tree(), "getDetectedApps: () -> Effect<Array<DetectedApp>>"},
      {&env.getHardwareSerialNum.tree(), "getHardwareSerialNum: () -> Effect<Optional<String>>"},
  };
  for (const auto& [tree, label] : labels) {
    EXPECT_EQ(tree->value, label);
    // The label sits on a leaf: a live operation shows no inner structure in effect trees.
    EXPECT_TRUE(tree->children().empty()) << label;
  }
  // The fake record carries the same labels, so effect trees built on it compare equal.
  const HalvexEnvironment fake = HalvexEnvironment::fake();
  EXPECT_EQ(fake.getVersionInfo.tree(), env.getVersionInfo.tree());
  EXPECT_EQ(fake.startNetworkTypeUpdates.tree(), env.startNetworkTypeUpdates.tree());
}

// No file is written and no tool result recorded, so each reading takes its failure path. The last
// four calls check only that one value arrives, not which one.
TEST_F(HalvexEnvironmentTest, AnEmptyTreeGivesEveryFallbackOnceAndTheStartEmitsNothing) {
  const RootedHost h = host();
  const HalvexEnvironment env = HalvexEnvironment::live(h);
  EXPECT_TRUE(only(env.getFirewallInfo).empty());
  EXPECT_TRUE(only(env.getXProtectInfo).empty());
  EXPECT_TRUE(only(env.getMRTInfo).empty());
  EXPECT_FALSE(only(env.isGateKeeperEnabled));
  EXPECT_EQ(only(env.getVersionInfo), (VersionInfo{0, 0, 0, ""}));
  EXPECT_FALSE(only(env.isUserAdmin));
  // The effect's type is optional, but the fallback is a present value that says unknown, not
  // nullopt.
  EXPECT_EQ(only(env.isFileVaultOn), halvex::Halvex_v2::Hardware::FileVaultStatus::unknown);
  EXPECT_TRUE(only(env.getDisks).empty());
  EXPECT_EQ(only(env.getEnrolledAuthenticationMethods), (AuthenticationMethods{false, false, false, false}));
  EXPECT_EQ(only(env.getEnabledBiometrics), (BiometricsInfo{false, false}));
  EXPECT_EQ(only(env.getBatteryInformation), (BatteryInfo{std::nullopt, std::nullopt}));
  // emitted() is used here because only() would fail on an effect without values.
  EXPECT_TRUE(emitted(env.startNetworkTypeUpdates).empty());
  // With no interface and no route the path isn't satisfied, so the status is offline, not
  // unknown.
  EXPECT_EQ(only(env.getNetworkType), NetworkType::Status::offline);
  ::testing::internal::CaptureStderr();
  // The message is printed while the effect runs, so the capture has to be started before this
  // line and read after it.
  const MemoryStats memory = only(env.getMemoryInformation);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: Failed to fetch vm statistics\n");
  EXPECT_EQ(memory.availableBytes, 0u);
  // The total doesn't come from the fixture tree but from the machine that runs the test, so only
  // its sign can be checked.
  EXPECT_GT(memory.totalBytes, 0u);
  EXPECT_EQ(only(env.getHostName), "fixture-host");
  EXPECT_EQ(only(env.getDomainName), std::nullopt);
  EXPECT_EQ(only(env.getHardwareUUID), std::nullopt);
  EXPECT_EQ(only(env.getHardwareSerialNum), std::nullopt);
  (void)only(env.getUsername);
  (void)only(env.getModel);
  (void)only(env.getDetectedApps);
  (void)only(env.isSecureEnclaveAvailable);
}

TEST_F(HalvexEnvironmentTest, FactsOfAFixtureTree) {
  write("/etc/samba/smb.conf", "[global]\n  workgroup = CORP\n");
  // MemFree is given in kB and the fact in bytes: 25 kB becomes 25 * 1024 = 25600.
  write("/proc/meminfo", "MemTotal: 100 kB\nMemFree: 25 kB\n");
  write("/sys/class/power_supply/BAT0/type", "Battery\n");
  write("/sys/class/power_supply/BAT0/status", "Charging\n");
  write("/sys/class/power_supply/BAT0/capacity", "80\n");
  write("/sys/class/net/wlan0/operstate", "up\n");
  write("/sys/class/net/wlan0/type", "1\n");
  // The empty file is there so that write() creates the wireless directory, which marks the
  // interface as wifi although its type is the Ethernet one.
  write("/sys/class/net/wlan0/wireless/x", "");
  // A destination and mask of zeros make this the default route, and flags 0003 mean that it is up
  // and uses a gateway.
  write("/proc/net/route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
  write(kFirewallPlistPath, plist("<dict><key>globalstate</key><integer>1</integer><key>version</key><string>1.6</string></dict>"));
  write(kXProtectPlistPath, plist("<array><string>Version</string></array>"));
  // Only the second path exists at first, so the first MRT reading has to pass over a missing
  // file.
  write(kMRTPlistPaths[1], plist("<dict><key>CFBundleShortVersionString</key><string>1.93</string></dict>"));

  const RootedHost h = host();
  const HalvexEnvironment env = HalvexEnvironment::live(h);
  const auto firewall = only(env.getFirewallInfo);
  EXPECT_EQ(firewall.at("globalstate"), halvex::LooseValue(1));
  EXPECT_EQ(firewall.at("version"), halvex::LooseValue("1.6"));
  EXPECT_TRUE(only(env.getXProtectInfo).empty());  // its top level is an array
  EXPECT_EQ(only(env.getMRTInfo).at("CFBundleShortVersionString"), halvex::LooseValue("1.93"));
  EXPECT_EQ(only(env.getDomainName), "CORP");
  EXPECT_EQ(only(env.getMemoryInformation).availableBytes, 25u * 1024);
  // "Charging" and "80" from the two battery files become true and 80.
  EXPECT_EQ(only(env.getBatteryInformation), (BatteryInfo{true, 80}));
  EXPECT_EQ(only(env.getNetworkType), NetworkType::Status::wifi);

  // With both MRT lists present, the first path wins.
  write(kMRTPlistPaths[0], plist("<dict><key>CFBundleShortVersionString</key><string>1.0</string></dict>"));
  // The same environment now gives another answer, which shows that the effect reads the files at
  // each run and not when it is built.
  EXPECT_EQ(only(env.getMRTInfo).at("CFBundleShortVersionString"), halvex::LooseValue("1.0"));
}

// Checks how exit status and output of the two tools together decide a boolean. In both tables the
// failed case has output that would mean true with status 0, so a non-zero status has to win.
TEST_F(HalvexEnvironmentTest, GatekeeperAndAdministratorFromTheirTools) {
  struct Case {
    const char* name;
    ProcessResult result;
    bool expected;
  };
  // Further lines after the enabled one must not change the answer, and empty output counts as
  // disabled.
  const std::vector<Case> gatekeeper = {
      {"enabled", {0, "assessments enabled\n", ""}, true},
      {"enabled, more lines", {0, "assessments enabled\ndeveloper id enabled\n", ""}, true},
      {"disabled", {0, "assessments disabled\n", ""}, false},
      {"empty output", {0, "", ""}, false},
      {"failed", {1, "assessments enabled\n", ""}, false},
  };
  for (const Case& c : gatekeeper) {
    SCOPED_TRACE(c.name);
    // A new runner for each case keeps the previous case's record from answering. The host is
    // built after recording, so it gets this runner.
    runner_ = std::make_shared<FakeToolRunner>();
    runner_->record("/usr/sbin/spctl", std::vector<std::string>{"--status"}, c.result);
    const RootedHost h = host();
    EXPECT_EQ(only(HalvexEnvironment::live(h).isGateKeeperEnabled), c.expected);
  }

  // Names are matched whole: "_lpadmin" and "administrators" contain the word but don't count. The
  // literal with invalid bytes is split after \xfe because a hex escape takes in all hex digits
  // that follow, and the "aff" would become part of it.
  const std::vector<Case> admin = {
      {"admin among others", {0, "staff admin everyone\n", ""}, true},
      {"admin last", {0, "staff everyone admin\n", ""}, true},
      {"sudo", {0, "user cdrom sudo audio\n", ""}, true},
      {"wheel", {0, "wheel\n", ""}, true},
      {"admin only inside a name", {0, "staff _lpadmin administrators\n", ""}, false},
      {"not UTF-8", {0, "st\xff\xfe" "aff \xc3\n", ""}, false},
      {"failed", {1, "admin\n", ""}, false},
  };
  // The name is asked of the environment itself, so the arguments recorded below match the call it
  // will make. The temporary host lives until the end of the statement, by which time the effect
  // has run.
  const std::string user = only(HalvexEnvironment::live(host()).getUsername);
  for (const Case& c : admin) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<FakeToolRunner>();
    runner_->record("/usr/bin/id", std::vector<std::string>{"-Gn", user}, c.result);
    const RootedHost h = host();
    EXPECT_EQ(only(HalvexEnvironment::live(h).isUserAdmin), c.expected);
  }
}

// Separates having a reader from having an enrolled finger: the first decides the biometry type,
// the second the enrolled methods and enabled biometrics.
TEST_F(HalvexEnvironmentTest, FingerprintReaderGivesTheBiometryTypeAndTheEnrolledMethods) {
  // An empty file at this path stands in for the system bus socket.
  write("/run/dbus/system_bus_socket", "");
  write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  std::vector<std::string> listFingers = kGetDefaultDevice;
  // The second call addresses the device that the first one returned, so this path must equal the
  // one in the `reader` reply below. The method's single argument is added at the end.
  listFingers[7] = "/net/reactivated/Fprint/Device/0";
  listFingers[9] = "net.reactivated.Fprint.Device.ListEnrolledFingers";
  listFingers.push_back("''");
  const ProcessResult reader{0, "(objectpath '/net/reactivated/Fprint/Device/0',)\n", ""};
  const ProcessResult noReader{1, "", "GDBus.Error:net.reactivated.Fprint.Error.NoSuchDevice: none"};
  const ProcessResult finger{0, "(['right-index-finger'],)\n", ""};
  const ProcessResult noFinger{1, "", "GDBus.Error:net.reactivated.Fprint.Error.NoEnrolledPrints: none"};

  struct Case {
    const char* name;
    ProcessResult device;
    ProcessResult fingers;
    halvex::ProbeHost::LABiometryType type;
    AuthenticationMethods methods;
    BiometricsInfo biometrics;
  };
  // The methods are in the order password, face, fingerprint, watch, and the biometrics face,
  // fingerprint. The middle case is the telling one: the type is touchID, yet no fingerprint is
  // reported.
  const std::vector<Case> cases = {
      {"enrolled finger", reader, finger, halvex::ProbeHost::LABiometryType::touchID, {true, false, true, false}, {false, true}},
      {"reader without fingers", reader, noFinger, halvex::ProbeHost::LABiometryType::touchID, {true, false, false, false},
       {false, false}},
      {"no reader", noReader, noFinger, halvex::ProbeHost::LABiometryType::none, {true, false, false, false}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<FakeToolRunner>();
    // The P in the second field means a usable password, which is why the first flag is true in
    // all three cases.
    runner_->record("/usr/bin/passwd", std::vector<std::string>{"-S"}, {0, "ada P 01/01/2024 0 99999 7 -1\n", ""});
    runner_->record("/usr/bin/gdbus", kGetDefaultDevice, c.device);
    // Recorded in the case without a reader too, although that case has no device to ask.
    runner_->record("/usr/bin/gdbus", listFingers, c.fingers);
    const RootedHost h = host();
    EXPECT_EQ(h.biometryType(), c.type);
    const HalvexEnvironment env = HalvexEnvironment::live(h);
    EXPECT_EQ(only(env.getEnrolledAuthenticationMethods), c.methods);
    EXPECT_EQ(only(env.getEnabledBiometrics), c.biometrics);
  }
}

// Malformed input has to give the same kind of fallback as missing input, or the part that can
// still be read, without a failure.
TEST_F(HalvexEnvironmentTest, GarbageFilesGiveFallbacks) {
  write("/proc/meminfo", "MemFree: 12");  // truncated: no unit, no line break
  write("/sys/class/power_supply/BAT0/type", "Battery\n");
  write("/sys/class/power_supply/BAT0/capacity", "abc\n");
  // The setting stands outside any section, so it isn't taken as the global workgroup and the
  // domain stays nullopt.
  write("/etc/samba/smb.conf", "workgroup = NOSECTION\n");
  write("/proc/net/route", "wlan0\t00000000\n\xff\xfe\n");
  write(kFirewallPlistPath, "\x00\x01not a plist");
  const RootedHost h = host();
  const HalvexEnvironment env = HalvexEnvironment::live(h);
  // Without a unit the number isn't scaled: the result is 12, not 12 * 1024 = 12288.
  EXPECT_EQ(only(env.getMemoryInformation).availableBytes, 12u);
  // The battery is found by its type file, so charging is false here, whereas a tree without a
  // battery gives nullopt. The capacity "abc" isn't a number and stays nullopt.
  EXPECT_EQ(only(env.getBatteryInformation), (BatteryInfo{false, std::nullopt}));
  EXPECT_EQ(only(env.getDomainName), std::nullopt);
  EXPECT_EQ(only(env.getNetworkType), NetworkType::Status::offline);
  EXPECT_TRUE(only(env.getFirewallInfo).empty());
}

}  // namespace
}  // namespace app::posture
