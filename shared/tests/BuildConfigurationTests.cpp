// The build step that writes Contents/Info.plist, the channels' configuration files, and this test
// program's own Info.plist, read as a program reads it (nothing installed).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ScratchFolder.h"
#include "platform/foundation/InfoDictionary.h"
#include "platform/foundation/PropertyList.h"
#include "shared/Config.h"
#include "shared/Process.h"

namespace shared {
namespace {

namespace foundation = platform::foundation;

// The build supplies this folder as a macro; it holds one property list per channel, named after
// the channel.
const std::filesystem::path kConfigFolder = CORVANE_CONFIG_DIR;

// A D-Bus name: two or more dot-separated elements of letters, digits and "_", none empty or
// starting with a digit.
bool isBusName(std::string_view name) {
  int elements = 0;
  std::size_t start = 0;
  // The comparison includes the size so that a trailing dot is caught: for "a." the second round
  // starts at 2, the size, finds an empty element and refuses the name.
  while (start <= name.size()) {
    // With no further dot, find returns npos and min brings it down to the end of the name.
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view element = name.substr(start, end - start);
    if (element.empty() || (element[0] >= '0' && element[0] <= '9')) return false;
    for (char c : element) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    ++elements;
    // Steps over the dot. After the last element this is one past the size, which ends the loop.
    start = end + 1;
  }
  return elements >= 2;
}

TEST(BuildConfigurationTest, TheProgramReadsItsOwnInfoPlist) {
  // The read is itself the check: configValue aborts the test program if a key is absent or not a
  // string.
  for (ConfigKey key : allConfigKeys) configValue(key);  // every key present, every value a text
  EXPECT_TRUE(Channel::fromRawValue(configValue(ConfigKey::XCCONFIG_CHANNEL_NAME)));
  // Looks the entry up directly, because infoValue would abort the program where a failed
  // assertion is wanted.
  const auto analytics = foundation::InfoDictionary::find(kAnalyticsURLInfoKey);
  ASSERT_NE(analytics, nullptr);
  EXPECT_TRUE(std::holds_alternative<std::string>(*analytics));
}

TEST(BuildConfigurationTest, EveryChannelHasEveryKeyAsATextAndNoSecrets) {
  for (const char* channel : {"devel", "rolling", "staging", "internal", "production"}) {
    const auto values = foundation::readPlistDictionary(kConfigFolder / (std::string(channel) + ".plist"));
    // The app's keys, the two service addresses, the update feed and the certificates its server
    // is checked against (both empty: no updater feed), the rendezvous broker (empty: transfers
    // stay on one machine), and the three the installer alone reads.
    ASSERT_EQ(values.size(), kConfigKeyCount + 2 + 2 + 1 + 3) << channel;
    // The count above comes to 28 + 8 = 36 entries, and the lookups from here on name those 36, so
    // a stray or misspelt key fails one or the other. These three are checked for presence only,
    // not for their type.
    for (const char* key : {"CORVANE_UPDATE_FEED_URL", "CORVANE_UPDATE_TRUSTED_CERTIFICATES", "CORVANE_RENDEZVOUS_URL"}) {
      ASSERT_NE(values.find(key), values.end()) << channel << " " << key;
    }
    // Gives a null pointer both for an absent key and for a value that is not a string, so one
    // assertion covers both. The pointer leads into values and is good only within this round of
    // the loop.
    const auto text = [&](std::string_view key) {
      const auto found = values.find(key);
      return found == values.end() ? nullptr : std::get_if<std::string>(&found->second);
    };
    // Has to be an ASSERT, since the checks further down dereference the result of text().
    for (ConfigKey key : allConfigKeys) ASSERT_NE(text(rawValue(key)), nullptr) << channel << " " << rawValue(key);
    ASSERT_NE(text(kAnalyticsURLInfoKey), nullptr) << channel;
    ASSERT_NE(text(kFeatureFlagsURLInfoKey), nullptr) << channel;
    for (const char* key : {"XCCONFIG_INSTALLER_DISPLAY_NAME", "XCCONFIG_INSTALLER_APP_BUNDLE", "XCCONFIG_INSTALLER_PKG_FILE"}) {
      ASSERT_NE(text(key), nullptr) << channel << " " << key;
    }
    // Catches a channel file copied from another one with its name left unchanged.
    EXPECT_EQ(*text("XCCONFIG_CHANNEL_NAME"), channel);
    for (const char* secret : {"XCCONFIG_SENTRY_DSN_MACOS", "XCCONFIG_MIXPANEL_TOKEN", "XCCONFIG_OPTIMIZELY_SDK_KEY"}) {
      EXPECT_EQ(*text(secret), "") << channel << " " << secret;
    }
    // The identifiers must also be usable as D-Bus names, so a hyphen or an element starting with
    // a digit fails here.
    for (const char* id : {"XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS", "XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT"}) {
      EXPECT_TRUE(isBusName(*text(id))) << channel << " " << *text(id);
      EXPECT_TRUE(text(id)->starts_with("com.corvane.")) << *text(id);
    }
  }
}

// Runs the real tool as a child process on small property lists written to a scratch folder, then
// judges it by exit status, error text and output file.
class InfoPlistToolTest : public platform::foundation::testing::ScratchFolder {
 protected:
  // The entries go into the file as they are, so callers pass finished XML. The temporary stream
  // closes at the end of its statement, so the file is complete before its path is returned.
  std::filesystem::path write(const std::string& name, const std::string& entries) {
    const auto path = folder_ / name;
    std::ofstream(path) << "<plist version=\"1.0\"><dict>" << entries << "</dict></plist>";
    return path;
  }

  std::tuple<std::int32_t, std::string, std::string> tool(std::vector<std::string> arguments) {
    // The output path goes in front of the arguments of every run, so the test cases leave it out.
    arguments.insert(arguments.begin(), {"--out", (folder_ / "out" / "Contents" / "Info.plist").string()});
    return runProcess(CORVANE_INFO_PLIST_TOOL, arguments);
  }
};

TEST_F(InfoPlistToolTest, MergesTheOverridesAndChecksEveryKey) {
  const auto config = write("config.plist", "<key>A</key><string>a</string><key>B</key><string></string>");
  const auto overrides = write("overrides.plist", "<key>B</key><string>secret</string><key>C</key><string>c</string>");
  const auto [status, out, err] =
      tool({"--config", config.string(), "--overrides", overrides.string(), "--require", "A", "--require", "B"});
  ASSERT_EQ(status, 0) << err;
  const auto written = foundation::readPlistDictionary(folder_ / "out" / "Contents" / "Info.plist");
  // A comes from the configuration alone, C from the overrides alone, and B is in both, where the
  // override must win. C is written although no --require names it.
  const foundation::PlistDictionary expected = {
      {"A", std::string("a")}, {"B", std::string("secret")}, {"C", std::string("c")}};
  EXPECT_EQ(written, expected);
}

TEST_F(InfoPlistToolTest, FailsNamingTheFaultyKey) {
  // N is an integer, so this configuration is faulty even when every required key is there. In the
  // first case the message must name the missing key all the same.
  const auto config = write("config.plist", "<key>A</key><string>a</string><key>N</key><integer>3</integer>");
  struct Case {
    std::vector<std::string> arguments;
    std::string named;
  };
  const Case cases[] = {
      {{"--config", config.string(), "--require", "A", "--require", "XCCONFIG_MISSING"}, "missing key XCCONFIG_MISSING"},
      {{"--config", config.string(), "--require", "A"}, "the value of N is not a string"},
      {{"--config", (folder_ / "none.plist").string()}, "none.plist"},
  };
  for (const Case& c : cases) {
    const auto [status, out, err] = tool(c.arguments);
    // The status must be exactly 1, so a tool killed by a signal or ending with another code does
    // not pass as a proper refusal.
    EXPECT_EQ(status, 1) << c.named;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
  }
  // One check after the loop serves all the cases, since nothing here deletes the file between
  // runs: a single failed run that left output behind would show.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "out" / "Contents" / "Info.plist"));
}

}  // namespace
}  // namespace shared
