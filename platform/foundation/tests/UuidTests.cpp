/*
 * Checks Uuid through its text form only: random identifiers must have the right shape and differ
 * from one another, and parsing must accept lower-case input, print it in upper case and refuse
 * malformed texts.
 */
#include "platform/foundation/Uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace platform::foundation {
namespace {

// 8-4-4-4-12 upper-case hexadecimal digits, version 4, RFC variant.
bool isUpperCaseVersionFour(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Each dash follows its group: 8, then 8 + 1 + 4 = 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where the
  // variant's top bits 10 leave only 8, 9, A or B.
  return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string_view::npos;
}

TEST(UuidTest, RandomIdentifiersAreUpperCaseVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string text = Uuid::random().uuidString();
    EXPECT_TRUE(isUpperCaseVersionFour(text)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, ParsesEitherCaseAndRefusesOtherTexts) {
  const auto parsed = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(Uuid::parse(parsed->uuidString()), parsed);
  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                          "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace platform::foundation
