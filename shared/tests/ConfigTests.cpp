/*
 * Checks the typed configuration keys, the reading of their values, the release channel and the
 * text of the system version. The dictionary that install sets is shared by the whole process, so
 * each test that reads a value first installs its own complete set and relies on nothing left by
 * another. Faults that abort the program are checked in death tests, which run the read in a child
 * process.
 */
#include "shared/Config.h"

#include <gtest/gtest.h>

#include <charconv>

#include "platform/foundation/InfoDictionary.h"

namespace shared {
namespace {

using platform::foundation::InfoDictionary;
using platform::foundation::PlistDictionary;
using platform::foundation::PlistNumber;

PlistDictionary everyKey(std::string_view channel) {
  PlistDictionary values;
  for (ConfigKey key : allConfigKeys) values.emplace(std::string(rawValue(key)), std::string("v"));
  // Has to overwrite, because the loop has already stored "v" under this key and a second emplace
  // would leave that in place.
  values.insert_or_assign("XCCONFIG_CHANNEL_NAME", std::string(channel));
  return values;
}

TEST(ConfigKeyTest, TableOrderAndRawValues) {
  ASSERT_EQ(allConfigKeys.size(), 28u);
  // These fixed positions pin the table to the enum's order. The round trip below would still pass
  // if two names had changed places.
  EXPECT_EQ(rawValue(allConfigKeys.front()), "XCCONFIG_SENTRY_DSN_MACOS");
  EXPECT_EQ(rawValue(allConfigKeys[8]), "XCCONFIG_CATALOG_FOLDER_NAME_MACOS");
  EXPECT_EQ(rawValue(allConfigKeys[17]), "XCCONFIG_CHANNEL_NAME");
  EXPECT_EQ(rawValue(allConfigKeys.back()), "XCCONFIG_URL_SCHEME");
  for (std::size_t i = 0; i < allConfigKeys.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(allConfigKeys[i]), i);
    // The lookup returns the first match, so a name listed twice would come back with the lower
    // index and fail here.
    EXPECT_EQ(configKeyFromRawValue(rawValue(allConfigKeys[i])), allConfigKeys[i]);
  }
  EXPECT_EQ(configKeyFromRawValue("SENTRY_DSN_MACOS"), std::nullopt);  // the whole key, prefix included
  EXPECT_EQ(architecture::describe(ConfigKey::XCCONFIG_URL_SCHEME), "XCCONFIG_URL_SCHEME");
  EXPECT_EQ(architecture::describe(Channel(Channel::rolling)), "rolling");
}

TEST(ConfigValueTest, ReadsTheValueUnchangedOnEveryCall) {
  auto values = everyKey("devel");
  values.insert_or_assign("XCCONFIG_SENTRY_DSN_MACOS", std::string(""));
  // The surrounding spaces are there to show that values are not trimmed.
  values.insert_or_assign("XCCONFIG_APP_VERSION", std::string(" 1.2 "));
  InfoDictionary::install(values);
  EXPECT_EQ(configValue(ConfigKey::XCCONFIG_SENTRY_DSN_MACOS), "");
  EXPECT_EQ(configValue(ConfigKey::XCCONFIG_APP_VERSION), " 1.2 ");

  values.insert_or_assign("XCCONFIG_APP_VERSION", std::string("2.0"));
  values.insert_or_assign(std::string(kAnalyticsURLInfoKey), std::string("http://127.0.0.1:9/track"));
  // The same key is read again after a second install, so a value remembered from the first read
  // would fail the check for "2.0".
  InfoDictionary::install(values);
  EXPECT_EQ(configValue(ConfigKey::XCCONFIG_APP_VERSION), "2.0");
  EXPECT_EQ(infoValue(kAnalyticsURLInfoKey), "http://127.0.0.1:9/track");
}

TEST(ChannelTest, NamesAndTheDeveloperChannels) {
  struct Case {
    std::string name;
    std::optional<Channel> channel;
    bool developer;
  };
  const Case cases[] = {
      {"devel", Channel::devel, true},         {"rolling", Channel::rolling, true},
      {"staging", Channel::staging, false},    {"internal", Channel::internal, true},
      {"production", Channel::production, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Channel::fromRawValue(c.name), c.channel) << c.name;
    // Every row has a channel, so the optional can be dereferenced without a test.
    EXPECT_EQ(c.channel->rawValue(), c.name);
    // current() and isDeveloperChannel() read the dictionary, so each row needs its channel
    // installed before they are called.
    InfoDictionary::install(everyKey(c.name));
    EXPECT_EQ(Channel::current(), *c.channel) << c.name;
    EXPECT_EQ(Channel::isDeveloperChannel(), c.developer) << c.name;
  }
  for (const char* other : {"Production", "DEVEL", " devel", "", "beta"}) {
    EXPECT_EQ(Channel::fromRawValue(other), std::nullopt) << other;
  }
}

TEST(ChannelTest, TheRawChannelTextIsReadUncheckedWhereItIsNotParsed) {
  // "Production" is no valid channel because of its capital letter, yet a plain read must return
  // it. Only Channel::current, which parses it, may stop the program.
  InfoDictionary::install(everyKey("Production"));
  EXPECT_EQ(configValue(ConfigKey::XCCONFIG_CHANNEL_NAME), "Production");
}

// A faulty build stops the program at the read, naming the key (or the channel) on standard error.
TEST(ConfigDeathTest, FaultyBuildsStopAtTheRead) {
  // In this style the child starts the test program afresh and runs this test from its beginning,
  // so the install calls ahead of each death check are repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto missing = everyKey("devel");
  missing.erase("XCCONFIG_APP_BUILD_NUMBER");
  InfoDictionary::install(missing);
  EXPECT_DEATH(configValue(ConfigKey::XCCONFIG_APP_BUILD_NUMBER), "XCCONFIG_APP_BUILD_NUMBER");

  auto number = everyKey("devel");
  // The key is present this time but holds a number, which must give a different message from the
  // missing key.
  number.insert_or_assign("XCCONFIG_APP_BUILD_NUMBER", PlistNumber{std::int64_t{42}});
  InfoDictionary::install(number);
  EXPECT_DEATH(configValue(ConfigKey::XCCONFIG_APP_BUILD_NUMBER), "XCCONFIG_APP_BUILD_NUMBER.*not a string");

  InfoDictionary::install(everyKey("Production"));
  // The developer check must stop as well, not answer false: its first comparison already parses
  // the channel.
  EXPECT_DEATH(Channel::isDeveloperChannel(), "unknown channel \"Production\"");
  EXPECT_DEATH(Channel::current(), "unknown channel \"Production\"");
}

TEST(OsVersionTest, AlwaysWritesThreeNumbers) {
  // Three decimal numbers without leading zeros, joined by dots.
  const std::string text = osVersionString();
  std::size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t end = part < 2 ? text.find('.', start) : text.size();
    // A missing dot gives npos, which has to be caught before it is used to cut the text.
    ASSERT_NE(end, std::string::npos) << text;
    const std::string number = text.substr(start, end - start);
    unsigned value = 0;
    const auto [rest, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    EXPECT_TRUE(error == std::errc() && rest == number.data() + number.size()) << text;
    // Writing the number back catches leading zeros: "04" parses as 4 and returns as "4".
    EXPECT_EQ(number, std::to_string(value)) << text;
    start = end + 1;
  }
}

}  // namespace
}  // namespace shared
