/*
 * Checks the converters that turn gathered facts about apps, security software, the OS, user,
 * network and hardware into Halvex_v2 model values. The tests call the make functions directly
 * with literal inputs, so the rules pinned here are those of the conversion: what order results
 * keep, which keys metadata gets, and when a missing input stays unset, becomes false or yields an
 * empty list. The tests share a fixture that fixes the metadata clock, which lets a timestamp be
 * compared exactly.
 */
#include <gtest/gtest.h>

#include "app/posture/PostureFacts.h"
#include "halvex/model/MetadataClock.h"

namespace app::posture {
namespace {

using halvex::Halvex_v2;
using SA = Halvex_v2::OS::SecurityApplication;

// Keys come out in the iteration order of the properties, and comparing vectors is
// order-sensitive, so the expected lists below are written alphabetically.
std::vector<std::string> keysOf(const Halvex_v2::Metadata& metadata) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : metadata.properties) keys.push_back(key);
  return keys;
}

class PostureFactsTest : public ::testing::Test {
 protected:
  // The clock is replaced through a static call, before any converter runs, so metadata built in a
  // test carries this fixed time.
  void SetUp() override {
    halvex::MetadataClock::set([] { return halvex::Date(std::chrono::seconds(1700000000)); });
  }
  // GoogleTest runs this even after a failed ASSERT, so the fixed clock does not leak into later
  // tests.
  void TearDown() override { halvex::MetadataClock::reset(); }
};

TEST_F(PostureFactsTest, ApplicationsKeepOrderAndTheIdentiferKey) {
  // The fourth argument ends up under the metadata key identifer. That exact spelling is checked
  // twice below, so respelling it in the converter breaks this test.
  const auto apps = makeApplications({halvex::DetectedApp("A", "PA", "/a", "com.a"), halvex::DetectedApp("B", "PB", "/b", "com.b")});
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].name, "A");
  EXPECT_EQ(apps[1].name, "B");
  // Nothing in the input tells whether the app runs, so the field stays unset rather than false.
  EXPECT_EQ(apps[0].isRunning, std::nullopt);
  EXPECT_EQ(keysOf(apps[0].metadata), (std::vector<std::string>{"identifer", "installLocation", "publisher"}));
  EXPECT_EQ(apps[1].metadata.properties.at("identifer").value(), halvex::LooseValue("com.b"));
  EXPECT_TRUE(makeApplications({}).empty());
}

TEST_F(PostureFactsTest, SecurityApplicationsTable) {
  using D = halvex::LooseDictionary;
  // One row of the table. Results have fixed positions: 0 is the firewall, read from the first
  // dictionary; 1 and 2 follow the second and third dictionaries; 3 follows the bool.
  struct Case {
    const char* name;
    SecuritySoftwareInfo input;
    // The firewall is on for globalstate 1, 2 or true, and off for 0, the text "1" or a missing
    // key. The second dictionary turns its entry on merely by having content.
    std::array<SA::Status, 4> statuses;
    // A shorter initializer leaves the rest unset: {"1.6"} means 1.6 for the firewall and no
    // version for the other three. Only text under the exactly spelled key counts, so the number 2
    // under Version, or "9" under version in the second dictionary, gives none.
    std::array<std::optional<std::string>, 4> versions;
  };
  const auto off = SA::Status::off;
  const auto on = SA::Status::on;
  const std::vector<Case> cases = {
      {"all empty", {D{}, D{}, D{}, false}, {off, off, off, off}, {}},
      {"globalstate 0", {D{{"globalstate", 0}}, D{}, D{}, false}, {off, off, off, off}, {}},
      {"globalstate 1", {D{{"globalstate", 1}, {"version", "1.6"}}, D{}, D{}, true}, {on, off, off, on}, {"1.6"}},
      {"globalstate 2", {D{{"globalstate", 2}}, D{}, D{}, false}, {on, off, off, off}, {}},
      {"globalstate true", {D{{"globalstate", true}}, D{}, D{}, false}, {on, off, off, off}, {}},
      {"globalstate text 1", {D{{"globalstate", "1"}}, D{}, D{}, false}, {off, off, off, off}, {}},
      {"no globalstate", {D{{"version", 3}}, D{}, D{}, false}, {off, off, off, off}, {}},
      {"XProtect without Version", {D{}, D{{"x", 1}}, D{}, false}, {off, on, off, off}, {}},
      {"XProtect Version a number", {D{}, D{{"Version", 2}}, D{}, false}, {off, on, off, off}, {}},
      {"XProtect version in lower case", {D{}, D{{"version", "9"}}, D{}, false}, {off, on, off, off}, {}},
      {"all versions",
       {D{{"globalstate", 1}, {"version", "f"}}, D{{"Version", "x"}}, D{{"CFBundleShortVersionString", "m"}}, true},
       {on, on, on, on},
       {"f", "x", "m", std::nullopt}},
  };
  for (const Case& c : cases) {
    // All rows run through the same assertions, so the row's name is what tells which one failed.
    SCOPED_TRACE(c.name);
    const auto apps = makeSecurityApplications(c.input);
    // Guards the indexing below. A failure here leaves the whole test, skipping the remaining
    // rows.
    ASSERT_EQ(apps.size(), 4u);
    const std::array types = {SA::SecurityApplicationType::firewall, SA::SecurityApplicationType::antiMalware,
                              SA::SecurityApplicationType::antiMalware, SA::SecurityApplicationType::antiMalware};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(apps[i].status, c.statuses[i]) << i;
      EXPECT_EQ(apps[i].type, types[i]) << i;
      EXPECT_EQ(apps[i].version, c.versions[i]) << i;
    }
    // The fourth entry comes from a plain bool, so it has no dictionary to carry as metadata.
    EXPECT_TRUE(apps[3].metadata.properties.empty());
  }
  // The dictionaries go into the metadata whole.
  const auto apps = makeSecurityApplications({D{{"globalstate", 1}, {"loggingenabled", 0}}, D{}, D{}, false});
  EXPECT_EQ(keysOf(apps[0].metadata), (std::vector<std::string>{"globalstate", "loggingenabled"}));
}

TEST_F(PostureFactsTest, OSVersionUserNetworkAndMetadata) {
  const auto version = makeOSVersion({11, 2, 3, "20D64"});
  EXPECT_EQ(version.major, 11);
  EXPECT_EQ(version.minor, 2);
  EXPECT_EQ(version.patch, 3);
  EXPECT_EQ(version.build, "20D64");

  using M = Halvex_v2::OS::User::AuthenticationMethod::MethodType;
  const auto types = [](const Halvex_v2::OS::User& user) {
    std::vector<M> out;
    for (const auto& method : user.authentication) out.push_back(method.type);
    return out;
  };
  // The flags stand for password, face, fingerprint and watch in that order, so true, false, true,
  // true gives three methods with face left out.
  const auto user = makeUser({"ada", true, {true, false, true, true}});
  EXPECT_EQ(user.username, "ada");
  EXPECT_EQ(user.admin, true);
  EXPECT_EQ(user.screenLockout, std::nullopt);
  EXPECT_EQ(types(user), (std::vector<M>{M::password, M::fingerprint, M::watch}));
  const auto nobody = makeUser({"bob", false, {false, false, false, false}});
  EXPECT_EQ(nobody.admin, false);
  EXPECT_TRUE(nobody.authentication.empty());
  EXPECT_EQ(types(makeUser({"c", false, {false, true, false, false}})), std::vector<M>{M::face});

  using N = Halvex_v2::OS::Network::NetworkType;
  // Loopback has no counterpart in the model and falls back to unknown.
  const std::vector<std::pair<NetworkType::Status, N>> networks = {
      {NetworkType::Status::wifi, N::wifi},         {NetworkType::Status::ethernet, N::ethernet},
      {NetworkType::Status::cellular, N::cellular}, {NetworkType::Status::offline, N::offline},
      {NetworkType::Status::loopback, N::unknown},  {NetworkType::Status::unknown, N::unknown}};
  for (const auto& [status, type] : networks) EXPECT_EQ(makeNetwork(status).type, type) << rawValue(status);

  // A missing domain adds no key at all, rather than an empty value.
  EXPECT_EQ(keysOf(makeOSMetadata({"host", std::nullopt})), std::vector<std::string>{"hostName"});
  const auto named = makeOSMetadata({"host", "CORP"});
  EXPECT_EQ(keysOf(named), (std::vector<std::string>{"domainName", "hostName"}));
  EXPECT_EQ(named.properties.at("domainName").value(), halvex::LooseValue("CORP"));
  EXPECT_EQ(named.lastUpdated, halvex::Date(std::chrono::seconds(1700000000)));
}

TEST_F(PostureFactsTest, NetworkStatusRawValuesRoundTrip) {
  for (const char* text : {"wifi", "ethernet", "cellular", "offline", "loopback", "unknown"}) {
    const auto status = networkStatusFromRawValue(text);
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(status) << text;
    EXPECT_EQ(rawValue(*status), text);
  }
  // Matching is exact: a capital letter or a trailing space is enough to get no status.
  for (const char* text : {"", "Wifi", "wired", "wifi "}) EXPECT_EQ(networkStatusFromRawValue(text), std::nullopt) << text;
}

TEST_F(PostureFactsTest, HardwareConverters) {
  // The last field says whether the disk is removable; when unset it becomes false. Unset names
  // and encryption flags are left out of the metadata, so the second disk has none.
  const auto disks = makeDisks({{"Data", true, std::nullopt}, {std::nullopt, std::nullopt, std::nullopt}, {"USB", std::nullopt, true}});
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_FALSE(disks[0].isRemovable);
  EXPECT_EQ(keysOf(disks[0].metadata), (std::vector<std::string>{"isEncrypted", "name"}));
  EXPECT_FALSE(disks[1].isRemovable);
  EXPECT_TRUE(disks[1].metadata.properties.empty());
  EXPECT_TRUE(disks[2].isRemovable);
  EXPECT_TRUE(makeDisks({}).empty());

  using B = Halvex_v2::Hardware::Biometric::BiometricType;
  const auto types = [](const auto& list) {
    std::vector<B> out;
    for (const auto& b : list) out.push_back(b.type);
    return out;
  };
  EXPECT_EQ(types(makeBiometrics({true, true})), (std::vector<B>{B::facial, B::fingerprint}));
  EXPECT_EQ(types(makeBiometrics({false, true})), std::vector<B>{B::fingerprint});
  EXPECT_TRUE(makeBiometrics({false, false}).empty());

  // Availability decides whether an element exists: false gives an empty list, not an element
  // marked false.
  const auto elements = makeSecureElements(true);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].metadata.properties.at("isSecureEnclaveAvailable").value(), halvex::LooseValue(true));
  EXPECT_TRUE(makeSecureElements(false).empty());

  using S = Halvex_v2::Hardware::Battery::Status;
  // The status stays unknown even when charging and capacity are given.
  const auto battery = makeBattery({false, 80});
  EXPECT_EQ(battery.status, S::unknown);
  EXPECT_EQ(battery.isCharging, false);
  EXPECT_EQ(battery.remainingCapacity, 80);
  const auto none = makeBattery({std::nullopt, std::nullopt});
  EXPECT_EQ(none.status, S::unknown);
  EXPECT_EQ(none.isCharging, std::nullopt);
  EXPECT_EQ(none.remainingCapacity, std::nullopt);

  // The total exceeds the 32-bit maximum of 4294967295, so narrowing anywhere on the way would
  // fail the comparison.
  const auto memory = makeMemory({16000000000ull, 123456789ull});
  EXPECT_EQ(memory.totalBytes, 16000000000ull);
  EXPECT_EQ(memory.availableBytes, 123456789ull);
  EXPECT_FALSE(memory.swap.has_value());
}

}  // namespace
}  // namespace app::posture
