/*
 * Pins the strings that name the feature flags, the state of a default Features value, and how the
 * variables records convert to and from JSON. The first test goes both ways between text and key.
 */
#include "app/services/Features.h"

#include <gtest/gtest.h>

#include "architecture/ValueText.h"

namespace app::services {
namespace {

TEST(FeatureKeyTest, RawValuesMatchExactly) {
  const std::pair<std::string_view, std::optional<FeatureKey>> cases[] = {
      {"explicit_toast_error_submission_call_to_action", FeatureKey::explicitToastErrorCopy},
      {"new_halvex", FeatureKey::newHalvex},
      {"trusted_authentication", FeatureKey::trustedAuthentication},
      {"Trusted_Authentication", std::nullopt},
      {"new_halvex ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, key] : cases) {
    EXPECT_EQ(featureKeyFromRawValue(text), key) << text;
    // Texts that differ in case or by a trailing space match no key, so they have no way back to
    // check. The others must give the same text again.
    if (key) {
      EXPECT_EQ(rawValue(*key), text);
    }
  }
}

TEST(FeaturesTest, DefaultHasNoKeysAndEverythingOff) {
  const Features features;
  EXPECT_FALSE(features.trustedAuthentication.key);
  EXPECT_FALSE(features.trustedAuthentication.latest.isEnabled);
  EXPECT_FALSE(features.newHalvex.session.isEnabled);
  EXPECT_EQ(architecture::describe(features),
            "Features(explicitToastErrorCopy: Feature(key: nil, session: false, latest: false), "
            "newHalvex: Feature(key: nil, session: false, latest: false), "
            "trustedAuthentication: Feature(key: nil, session: false, latest: false))");
}

TEST(FeaturesTest, VariablesRecordsAreEmptyObjectsAndReadNoMember) {
  EXPECT_EQ(nlohmann::json(NewHalvex{}).dump(), "{}");
  EXPECT_NO_THROW((void)nlohmann::json::parse(R"({"color":"red"})").get<TrustedAuthentication>());
  // An unknown member is ignored, but a value of another kind, here an array, is refused with
  // type_error.
  EXPECT_THROW((void)nlohmann::json::parse("[]").get<TrustedAuthentication>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace app::services
