/*
 * Checks how JSON becomes a Halvex_v2 and which error comes back when it cannot. A table drives
 * the main test: each case takes a fresh parse of the filled fixture, edits it, decodes it, and
 * expects either success or a given error kind and path. Other tests cover a round trip of the
 * fixture, text that is not a document, and properties nested too deeply. The table's paths and
 * indexes depend on the contents of filled.json.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "halvex/model/Halvex_v2.h"

namespace {

using halvex::DecodingError;
using halvex::Halvex_v2;
using json = nlohmann::json;
using Kind = DecodingError::Kind;

// Parses the fixture anew on each call, so an edit made by one case cannot reach the next.
json filled() { return json::parse(halvex::testing::readFixture("filled.json")); }

// Compares text rather than parsed values, so member order, spacing and number spelling in
// filled.json must be exactly what toJSONString(false) writes.
TEST(Decoding, FilledFixtureRoundTripsByteForByte) {
  const std::string text = halvex::testing::readFixture("filled.json");
  const auto document = Halvex_v2::fromJSONString(text);
  ASSERT_TRUE(document.has_value()) << document.error().description();
  EXPECT_EQ(document->toJSONString(false).value(), text);
  EXPECT_EQ(document->hardware.fileVaultStatus, Halvex_v2::Hardware::FileVaultStatus::on);
  ASSERT_EQ(document->os.user.authentication.size(), 3u);  // order and duplicates kept
  EXPECT_EQ(document->os.user.authentication[1].type, Halvex_v2::OS::User::AuthenticationMethod::MethodType::password);
}

// One edit and its expected outcome. With failure empty, path is not looked at and check, if
// given, inspects the decoded document; with failure set, check is not run, and both kind and path
// must match.
struct Case {
  const char* name;
  std::function<void(json&)> change;
  std::optional<Kind> failure;  // nothing: decoding succeeds
  const char* path;             // of the failure
  std::function<bool(const Halvex_v2&)> check = nullptr;
};

TEST(Decoding, PresenceTypesAndEnumerations) {
  const auto ptr = [](const char* p) { return json::json_pointer(p); };
  // The returned lambda copies its pointer and value because it runs later, in the loop below.
  // Assigning through a JSON pointer creates a member that is not there, so a misspelt path would
  // add a member rather than report a mistake.
  const auto set = [&](const char* p, json v) { return [=](json& j) { j[ptr(p)] = v; }; };
  const auto erase = [&](const char* parent, const char* key) { return [=](json& j) { j[ptr(parent)].erase(key); }; };
  using FV = Halvex_v2::Hardware::FileVaultStatus;

  // An absent required member is keyNotFound, a null one valueNotFound, a wrong JSON kind
  // typeMismatch, and a right kind with an unusable value dataCorrupted. For the major version,
  // 10.0 decodes as 10, while 10.5 fails and so does 9223372036854775808, one past the signed
  // 64-bit maximum. The byte count accepts 18446744073709551615, the unsigned maximum, but not -1.
  // Edits use JSON pointers and errors use dots and brackets, so /os/user/authentication/1 is
  // reported as os.user.authentication[1].
  const Case cases[] = {
      // Optional members: missing and null both read as absent.
      {"fileVaultStatus missing", erase("/hardware", "fileVaultStatus"), {}, "",
       [](const Halvex_v2& d) { return !d.hardware.fileVaultStatus; }},
      {"fileVaultStatus null", set("/hardware/fileVaultStatus", nullptr), {}, "",
       [](const Halvex_v2& d) { return !d.hardware.fileVaultStatus; }},
      {"username null", set("/os/user/username", nullptr), {}, "", [](const Halvex_v2& d) { return !d.os.user.username; }},
      {"network missing", erase("/os", "network"), {}, "", [](const Halvex_v2& d) { return !d.os.network; }},
      {"network null", set("/os/network", nullptr), {}, "", [](const Halvex_v2& d) { return !d.os.network; }},
      {"empty version text stays present", set("/os/securityApplications/1/version", ""), {}, "",
       [](const Halvex_v2& d) { return d.os.securityApplications[1].version == ""; }},
      {"whole number written with a fraction", set("/os/version/major", 10.0), {}, "",
       [](const Halvex_v2& d) { return d.os.version.major == 10; }},
      {"zero bytes", set("/hardware/memory/totalBytes", 0), {}, "",
       [](const Halvex_v2& d) { return d.hardware.memory.totalBytes == 0; }},
      {"largest byte count", set("/hardware/memory/totalBytes", 18446744073709551615ULL), {}, "",
       [](const Halvex_v2& d) { return d.hardware.memory.totalBytes == 18446744073709551615ULL; }},
      {"extra members ignored",
       [](json& j) {
         j["hardware"]["cpu"] = "x";
         j["os"]["applications"][0]["publisher"] = 1;
         j["extra"] = {1, 2};
       },
       {}, "", [](const Halvex_v2& d) { return d.hardware.fileVaultStatus == FV::on; }},
      {"cases the app never writes", [](json& j) {
         j["os"]["platform"] = "windows";
         j["os"]["user"]["authentication"][0]["type"] = "biometricLock";
         j["hardware"]["battery"]["status"] = "notPresent";
       }, {}, "", nullptr},

      // Required members: missing, null, wrong kind.
      {"disks missing", erase("/hardware", "disks"), Kind::keyNotFound, "hardware.disks"},
      {"authentication missing", erase("/os/user", "authentication"), Kind::keyNotFound, "os.user.authentication"},
      {"metadata missing", erase("/authenticator", "metadata"), Kind::keyNotFound, "authenticator.metadata"},
      {"platform null", set("/os/platform", nullptr), Kind::valueNotFound, "os.platform"},
      {"authentication null", set("/os/user/authentication", nullptr), Kind::valueNotFound, "os.user.authentication"},
      {"null list element", set("/os/user/authentication/1", nullptr), Kind::valueNotFound,
       "os.user.authentication[1]"},
      {"admin as a number", set("/os/user/admin", 1), Kind::typeMismatch, "os.user.admin"},
      {"total bytes as text", set("/hardware/memory/totalBytes", "5"), Kind::typeMismatch, "hardware.memory.totalBytes"},
      {"applications as an object", set("/os/applications", json::object()), Kind::typeMismatch, "os.applications"},
      {"section not an object", set("/os", json::array()), Kind::typeMismatch, "os"},
      {"enumeration as a number", set("/os/platform", 1), Kind::typeMismatch, "os.platform"},

      // Numbers outside their field's range.
      {"negative byte count", set("/hardware/memory/totalBytes", -1), Kind::dataCorrupted, "hardware.memory.totalBytes"},
      {"fractional byte count", set("/hardware/memory/swap/availableBytes", 1.5), Kind::dataCorrupted,
       "hardware.memory.swap.availableBytes"},
      {"fractional major", set("/os/version/major", 10.5), Kind::dataCorrupted, "os.version.major"},
      {"major past the signed range", set("/os/version/major", 9223372036854775808ULL), Kind::dataCorrupted,
       "os.version.major"},
      {"fractional capacity", set("/hardware/battery/remainingCapacity", 0.5), Kind::dataCorrupted,
       "hardware.battery.remainingCapacity"},

      // Enumeration strings outside the set.
      {"FileVault On", set("/hardware/fileVaultStatus", "On"), Kind::dataCorrupted, "hardware.fileVaultStatus"},
      {"battery not_present", set("/hardware/battery/status", "not_present"), Kind::dataCorrupted,
       "hardware.battery.status"},
      {"method Password", set("/os/user/authentication/2/type", "Password"), Kind::dataCorrupted,
       "os.user.authentication[2].type"},
      {"type antivirus", set("/os/securityApplications/1/type", "antivirus"), Kind::dataCorrupted,
       "os.securityApplications[1].type"},
      {"network Wifi", set("/os/network/type", "Wifi"), Kind::dataCorrupted, "os.network.type"},
      {"platform linux", set("/os/platform", "linux"), Kind::dataCorrupted, "os.platform"},

      // Metadata.
      {"date not ISO 8601", set("/metadata/lastUpdated", "yesterday"), Kind::dataCorrupted, "metadata.lastUpdated"},
      {"date out of range", set("/metadata/lastUpdated", "2021-02-30T00:00:00Z"), Kind::dataCorrupted,
       "metadata.lastUpdated"},
      {"properties missing", erase("/hardware/metadata", "properties"), Kind::keyNotFound,
       "hardware.metadata.properties"},
      {"non-finite property", [](json& j) { j["metadata"]["properties"]["x"] = 1e308 * 10; }, Kind::dataCorrupted,
       "metadata.properties.x"},
  };
  for (const auto& c : cases) {
    json j = filled();
    c.change(j);
    const auto decoded = Halvex_v2::init(j);
    if (!c.failure) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result. A failed ASSERT also leaves the test, and the later cases do not
      // run.
      ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().description();
      if (c.check) {
        EXPECT_TRUE(c.check(*decoded)) << c.name;
      }
      // Skips the failure checks, as failure is empty here and must not be dereferenced.
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().kind, *c.failure) << c.name << ": " << decoded.error().description();
    EXPECT_EQ(halvex::describeCodingPath(decoded.error().codingPath), c.path) << c.name;
  }
}

// Covers text that does not parse, such as "{", and text that parses but has the wrong shape, such
// as "[1]"; both must return an error rather than throw.
TEST(Decoding, TextThatIsNotADocument) {
  for (const char* text : {"", "[1]", "{", "null", "{\"os\":1}", "\xFF"}) {
    const auto decoded = Halvex_v2::fromJSONString(text);
    EXPECT_FALSE(decoded.has_value()) << text;
  }
  // "[1]" is valid JSON of the wrong kind, while "{" is not JSON at all, hence two kinds. An empty
  // object fails at os, so os is the first missing member reported.
  EXPECT_EQ(Halvex_v2::fromJSONString("[1]").error().kind, Kind::typeMismatch);
  EXPECT_EQ(Halvex_v2::fromJSONString("{").error().kind, Kind::dataCorrupted);
  EXPECT_EQ(Halvex_v2::fromJSONString("{}").error().description(),
            "Key not found at os: No value associated with key \"os\".");
  // A whole document followed by a NUL and more bytes is not a document.
  const std::string document = halvex::testing::readFixture("filled.json");
  ASSERT_TRUE(Halvex_v2::fromJSONString(document).has_value());
  // The length 8 counts the NUL and the 7 letters after it; without it the string would end at the
  // NUL and nothing would be added.
  const auto trailing = Halvex_v2::fromJSONString(document + std::string("\0garbage", 8));
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().kind, Kind::dataCorrupted);
}

TEST(Decoding, DeeplyNestedPropertiesAreRefused) {
  json j = filled();
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The parsed temporary is moved into place; copying a value nested 100000 deep would recurse
  // once per level and could exhaust the stack.
  j["metadata"]["properties"]["deep"] = json::parse(deep);
  const auto decoded = Halvex_v2::init(j);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind, Kind::dataCorrupted);
}

}  // namespace
