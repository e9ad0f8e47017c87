/*
 * Checks that log categories and defaults keys convert to their raw strings and back without loss,
 * and that near misses are refused. The expected arrays follow the order of the enumerations' own
 * lists, so reordering either side breaks the tests.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "app/shell/DefaultsEnvironment.h"
#include "app/shell/LogCategory.h"

namespace app::shell {
namespace {

TEST(LogCategory, RawValuesAreTheCaseNamesInOrderAndMapBackExactly) {
  const char* expected[] = {"analytics", "client",  "export", "import", "other",  "profile", "registrationAndSigning",
                            "ui",        "tesk",    "versionRetirement", "remoteConfig", "rustCore",
                            "authenticationPrompt"};
  ASSERT_EQ(allLogCategories.size(), std::size(expected));
  for (std::size_t i = 0; i < allLogCategories.size(); ++i) {
    EXPECT_EQ(rawValue(allLogCategories[i]), expected[i]);
    EXPECT_EQ(logCategory(expected[i]), allLogCategories[i]);
    EXPECT_EQ(architecture::describe(allLogCategories[i]), expected[i]);
  }
  // The lookup is exact: case and a trailing space count, and "export_" fails because that case's
  // raw value is "export", without the underscore its C++ name needs.
  for (const char* text : {"Other", "OTHER", "other ", "", "rustcore", "export_"}) EXPECT_FALSE(logCategory(text)) << text;
  // The hash is that of the raw text, so it agrees with hashing the string itself.
  EXPECT_EQ(std::hash<LogCategory>()(LogCategory::ui), std::hash<std::string_view>()("ui"));
}

TEST(DefaultsKey, RawValuesAreTheCaseNamesAndMapBackExactly) {
  const char* expected[] = {"userFeedbackName", "userFeedbackEmail", "profileHandle", "appInstanceId"};
  for (std::size_t i = 0; i < allDefaultsKeys.size(); ++i) {
    EXPECT_EQ(rawValue(allDefaultsKeys[i]), expected[i]);
    EXPECT_EQ(defaultsKey(expected[i]), allDefaultsKeys[i]);
  }
  for (const char* text : {"appinstanceid", "AppInstanceId", "profile_handle", ""}) EXPECT_FALSE(defaultsKey(text)) << text;
  // A set drops equal keys, so a size of four shows the keys differ from one another.
  std::unordered_set<DefaultsKey> keys(allDefaultsKeys.begin(), allDefaultsKeys.end());
  EXPECT_EQ(keys.size(), 4u);
}

}  // namespace
}  // namespace app::shell
