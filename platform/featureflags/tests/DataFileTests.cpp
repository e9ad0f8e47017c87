// The data file's format checks and the rule that turns a feature on for a user.
#include <gtest/gtest.h>

#include "platform/featureflags/FeatureFlags.h"

namespace platform::featureflags {
namespace {

// Checks the data file code by itself, without a client or server. One half feeds text to
// DataFile::parse and looks at the fields or the error that come back. The other half asks whether
// a feature is on for a user, which takes an enabled feature, an audience that matches and a
// bucket below the rollout. Tests that need a good file go through this helper, which turns a
// parse error into a test failure.
DataFile parsed(std::string_view text) {
  auto file = DataFile::parse(text);
  // ASSERT_TRUE cannot be used in a function that returns a value. After a failed parse the test
  // therefore goes on with an empty file, and a later at() on its features throws.
  EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().message);
  return file ? *file : DataFile{};
}

TEST(DataFileTest, ParsesEveryField) {
  const auto file = parsed(R"({"version": 1, "revision": 7, "events": ["report_error_toast_button_tapped"],
    "features": {
      "new_halvex": {"enabled": true, "rolloutPercent": 12.34,
                     "audience": {"platform": ["macOS", "linux"], "is_internal_variant": [true]},
                     "variables": {"b": 2, "a": "x"}},
      "trusted_authentication": {"enabled": false, "rolloutPercent": 0}}})");
  EXPECT_EQ(file.revision, 7);
  EXPECT_EQ(file.events, std::vector<std::string>{"report_error_toast_button_tapped"});
  ASSERT_EQ(file.features.size(), 2u);
  const auto& feature = file.features.at("new_halvex");
  EXPECT_TRUE(feature.enabled);
  // Percentages are kept as whole hundredths: 12.34 becomes 1234, the same scale as the buckets.
  EXPECT_EQ(feature.rolloutBasisPoints, 1234u);
  EXPECT_EQ(feature.audience.at("platform").size(), 2u);
  // The variables are written out again from the parsed JSON, not copied: the keys come out sorted
  // and the spaces are gone.
  EXPECT_EQ(feature.variablesText, R"({"a":"x","b":2})");
  // A feature without variables gets an empty object, so the text is still valid JSON.
  EXPECT_EQ(file.features.at("trusted_authentication").variablesText, "{}");
}

TEST(DataFileTest, RefusesEveryDefectWithAText) {
  // A valid feature for the cases whose defect lies elsewhere, so that the feature cannot be what
  // gets them refused.
  const std::string feature = R"("f": {"enabled": true, "rolloutPercent": 50})";
  // Builds a whole file around the given features. The default head is valid, so a case replaces
  // either the features or the head and leaves the other part good.
  const auto file = [](const std::string& features, const std::string& head = R"("version": 1, "revision": 1, "events": [])") {
    return "{" + head + ", \"features\": {" + features + "}}";
  };
  // The last two cases are well-formed JSON. The brackets of "too deep" balance, so only the
  // nesting can be refused, and "over 1 MiB" is a good file followed by blanks, so only its size
  // can be.
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "{\"version\": 1,"},
      {"ill-formed UTF-8 in a text", file(R"("f\xff": {"enabled": true, "rolloutPercent": 50})")},
      {"lone surrogate", file(R"("\ud800": {"enabled": true, "rolloutPercent": 50})")},
      {"an array", "[1]"},
      {"unknown version", file(feature, R"("version": 2, "revision": 1, "events": [])")},
      {"version as text", file(feature, R"("version": "1", "revision": 1, "events": [])")},
      {"negative revision", file(feature, R"("version": 1, "revision": -1, "events": [])")},
      {"no events", file(feature, R"("version": 1, "revision": 1)")},
      {"event key not a text", file(feature, R"("version": 1, "revision": 1, "events": [3])")},
      {"features an array", R"({"version": 1, "revision": 1, "events": [], "features": []})"},
      {"enabled as text", file(R"("f": {"enabled": "true", "rolloutPercent": 50})")},
      {"no rollout", file(R"("f": {"enabled": true})")},
      {"rollout above 100", file(R"("f": {"enabled": true, "rolloutPercent": 100.5})")},
      {"rollout below 0", file(R"("f": {"enabled": true, "rolloutPercent": -1})")},
      {"audience not an object", file(R"("f": {"enabled": true, "rolloutPercent": 5, "audience": []})")},
      {"audience value not a list", file(R"("f": {"enabled": true, "rolloutPercent": 5, "audience": {"platform": "macOS"}})")},
      {"audience list empty", file(R"("f": {"enabled": true, "rolloutPercent": 5, "audience": {"platform": []}})")},
      {"audience list of objects", file(R"("f": {"enabled": true, "rolloutPercent": 5, "audience": {"platform": [{}]}})")},
      {"variables a list", file(R"("f": {"enabled": true, "rolloutPercent": 5, "variables": [1]})")},
      {"too deep", file(R"("f": {"enabled": true, "rolloutPercent": 5, "variables": {"x": )" + std::string(100, '[') +
                        std::string(100, ']') + "}}")},
      {"over 1 MiB", file(feature) + std::string(DataFile::kMaxBytes, ' ')},
  };
  for (const auto& c : cases) {
    const auto result = DataFile::parse(c.bytes);
    // Ends the test on a file that was accepted, because error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, Error::Kind::invalidDataFile) << c.name;
    EXPECT_TRUE(result.error().message.starts_with("Invalid data file: ")) << c.name << ": " << result.error().message;
  }
}

// Literal results pin the function: a change to the hash, the separator or the modulus would move
// users to other buckets and switch features on or off for them during a partial rollout.
TEST(DataFileTest, BucketIsTheFirstFourDigestBytesModuloTenThousand) {
  // Reference values from `printf 'new_halvex\x1f<user>' | openssl dgst -sha256`.
  EXPECT_EQ(bucket("new_halvex", "user-1"), 1840u);
  // The same feature with another user gives an unrelated bucket, so a rollout of 20 percent takes
  // in user-1 at 1840 but not user-2 at 3953.
  EXPECT_EQ(bucket("new_halvex", "user-2"), 3953u);
  EXPECT_EQ(bucket("new_halvex", "abc"), 5834u);
  // The separator keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(bucket("ab", "c"), bucket("a", "bc"));
}

TEST(DataFileTest, RolloutAdmitsExactlyTheBucketsBelowIt) {
  // Both sides of the edge for user-1, whose bucket is 1840: 18.40 percent is 1840, and 1840 is
  // not below itself, so the feature is off; 18.41 is 1841 and turns it on. At 100 percent the
  // limit is 10000, above the highest bucket, 9999.
  const struct {
    double percent;
    bool on;
  } cases[] = {{0, false}, {18.40, false}, {18.41, true}, {100, true}};
  for (const auto& c : cases) {
    const auto file = parsed(R"({"version":1,"revision":1,"events":[],"features":{"new_halvex":{"enabled":true,"rolloutPercent":)" +
                             std::to_string(c.percent) + "}}}");
    EXPECT_EQ(file.enabledFeatures("user-1", {}).size(), c.on ? 1u : 0u) << c.percent;  // bucket 1840
  }
  // The switch is checked apart from the rollout: a full rollout does not turn on a disabled
  // feature.
  const auto off = parsed(R"({"version":1,"revision":1,"events":[],"features":{"new_halvex":{"enabled":false,"rolloutPercent":100}}})");
  EXPECT_TRUE(off.enabledFeatures("user-1", {}).empty());
}

TEST(DataFileTest, AudienceNeedsEveryNamedAttributeToMatchOneOfItsValues) {
  // The values within one list are alternatives, while the three attributes must all match.
  const auto file = parsed(R"({"version":1,"revision":1,"events":[],"features":{
      "f":{"enabled":true,"rolloutPercent":100,
           "audience":{"platform":["macOS","linux"],"is_internal_variant":[true],"version":[2]}}}})");
  const auto& feature = file.features.at("f");
  const Attributes all{{"platform", "linux"}, {"is_internal_variant", true}, {"version", 2}, {"extra", "x"}};
  // Values are compared as JSON values: the number 2.0 equals 2, but the text "true" is not the
  // Boolean true. A missing attribute counts as a mismatch, so an empty set fails too.
  const struct {
    std::string name;
    Attributes attributes;
    bool matches;
  } cases[] = {
      {"all match, extra ignored", all, true},
      {"a number of the same value", {{"platform", "macOS"}, {"is_internal_variant", true}, {"version", 2.0}}, true},
      {"one attribute missing", {{"platform", "linux"}, {"is_internal_variant", true}}, false},
      {"value not listed", {{"platform", "windows"}, {"is_internal_variant", true}, {"version", 2}}, false},
      {"Boolean against its text", {{"platform", "linux"}, {"is_internal_variant", "true"}, {"version", 2}}, false},
      {"no attributes", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(audienceMatches(feature, c.attributes), c.matches) << c.name;
  // At 100 percent every bucket is admitted, so the user id does not matter and the audience alone
  // decides.
  EXPECT_EQ(file.enabledFeatures("anyone", all), std::vector<std::string>{"f"});
  EXPECT_TRUE(file.enabledFeatures("anyone", {}).empty());
}

}  // namespace
}  // namespace platform::featureflags
