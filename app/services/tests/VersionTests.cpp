// Version texts: parsing, ordering, validation and the update check's display.
#include <gtest/gtest.h>

#include "app/services/Version.h"

namespace app::services {
namespace {

// The text is split at dots and empty pieces are dropped, then exactly four must remain. A piece
// is an optional single sign followed by digits that fit in 64 signed bits: 9223372036854775807
// parses, while one more makes the whole text fail.
TEST(VersionTest, ParsesFourSignedPiecesAndNothingElse) {
  using Info = Version::VersionInfo;
  const struct {
    const char* text;
    std::optional<Info> parsed;
  } cases[] = {
      {"1.2.3.4", Info{1, 2, 3, 4}},
      {"1..2.3.4", Info{1, 2, 3, 4}},  // empty pieces are dropped
      {".1.2.3.4.", Info{1, 2, 3, 4}},
      {"+1.-2.+0.-0", Info{1, -2, 0, 0}},
      {"9223372036854775807.-9223372036854775808.0.0", Info{INT64_MAX, INT64_MIN, 0, 0}},
      {"9223372036854775808.0.0.0", std::nullopt},  // overflows
      {"+1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4a", std::nullopt},
      {"1.2. 3.4", std::nullopt},
      {"1.2.+-3.4", std::nullopt},
      {"1.2.+.4", std::nullopt},
      {"1.2.-.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Version::parse(c.text), c.parsed) << c.text;
}

TEST(VersionTest, ComparesFieldByFieldAsNumbers) {
  const struct {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"1.2.3.4", "1.2.3.10", -1}, {"2.0.0.1", "1.9.9.9", 1}, {"1.2.3.4", "1.2.3.4", 0},
      {"1.2.3", "9.9.9.9", 0},     {"1.2.3.4.5", "0.0.0.1", 0}, {"1.2.3.x", "1.2.3.4", 0},
      {"+1.0.0.0", "1.0.0.0", 0},  {"-1.0.0.0", "0.0.0.0", -1}, {"1.0.0.-1", "1.0.0.0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Version::compare(c.a, c.b), c.result) << c.a << " " << c.b;
    // Swapping the arguments must flip the sign, and 0 stays 0.
    EXPECT_EQ(VersionComparison().compareVersion(c.b, c.a), -c.result) << c.a << " " << c.b;
  }
}

// The whole text must match, and a separator is exactly one character of any kind, even a digit:
// "12345" reads as 1, 3 and 5 separated by 2 and 4, while "1234" is too short. The two-byte é
// counts as one character.
TEST(VersionTest, ValidTextsAreThreeDigitRunsJoinedByAnyCharacter) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.2.3", true},   {"10.20.30", true}, {"12345", true},  {"1a2b3", true},   {"1\xC3\xA9" "2.3", true},
      {"1.2.3.4", false}, {"1.2", false},    {"1234", false},  {".1.2.3", false}, {"1.2.3 ", false},
      {"1..2.3", false},  {"", false},       {"1\xC3\xA9\xC3\xA9" "2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Version::isValid(c.text), c.valid) << c.text;
}

TEST(VersionTest, DisplayAppendsTheBuildNumberToTheFirstValidTextOnly) {
  int reads = 0;
  // The counter turns each read into a different number, starting at 41. The third row has no
  // valid text and triggers no read, so the fourth row gets 43 rather than 44.
  const VersionDisplay display([&] { return std::to_string(++reads + 40); });
  const struct {
    std::string first, second, firstAfter, secondAfter;
  } cases[] = {
      {"1.2.3", "1.2.4", "1.2.3 (41)", "1.2.4"},
      {"1.2.3.4", "1.2.4", "1.2.3.4", "1.2.4 (42)"},
      {"1.2.3.4", "x", "1.2.3.4", "x"},
      {"12345", "1.2.3", "12345 (43)", "1.2.3"},
  };
  for (auto c : cases) {
    // formatVersion edits its arguments in place, so it works on copies.
    std::string first = c.first;
    std::string second = c.second;
    display.formatVersion(first, second);
    EXPECT_EQ(first, c.firstAfter);
    EXPECT_EQ(second, c.secondAfter);
  }
  EXPECT_EQ(reads, 3);  // read anew on every call that changes a text, never cached
}

}  // namespace
}  // namespace app::services
