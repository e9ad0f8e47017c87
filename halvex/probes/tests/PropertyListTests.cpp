/*
 * Checks the lookup of one top-level key in property-list bytes, which yields text, a number, a
 * marker for other kinds, or nothing. Well-formed inputs come from the shared builder; damaged
 * ones are written by hand, since the builder cannot make them.
 */
#include <gtest/gtest.h>

#include "PlistBytes.h"
#include "PropertyList.h"

namespace halvex::detail {
namespace {

using testing::PlistArray;
using testing::PlistDate;
using testing::plistBytes;

TEST(PropertyListTest, ValuesByKindInBothFormats) {
  for (const bool binary : {false, true}) {
    const std::string bytes = plistBytes({{"text", std::string("2166")},
                                          {"flag", true},
                                          {"count", std::int64_t{2}},
                                          {"negative", std::int64_t{-3}},
                                          {"ratio", 0.5},
                                          {"when", PlistDate{}},
                                          {"list", PlistArray{}}},
                                         binary);
    const std::string context = binary ? "binary" : "xml";
    EXPECT_EQ(plistValue(bytes, "text"), PlistValue{std::string("2166")}) << context;
    // A Boolean comes back as a number that holds a bool, so callers can use one truth test for
    // flags and counts.
    EXPECT_EQ(plistValue(bytes, "flag"), PlistValue{PlistNumber{true}}) << context;
    EXPECT_EQ(plistValue(bytes, "count"), PlistValue{PlistNumber{std::int64_t{2}}}) << context;
    EXPECT_EQ(plistValue(bytes, "negative"), PlistValue{PlistNumber{std::int64_t{-3}}}) << context;
    EXPECT_EQ(plistValue(bytes, "ratio"), PlistValue{PlistNumber{0.5}}) << context;
    // A key with an unsupported kind is still reported as present, unlike a missing key, which
    // gives nullopt.
    EXPECT_EQ(plistValue(bytes, "when"), PlistValue{PlistOther{}}) << context;
    EXPECT_EQ(plistValue(bytes, "list"), PlistValue{PlistOther{}}) << context;
    EXPECT_EQ(plistValue(bytes, "missing"), std::nullopt) << context;
  }
}

TEST(PropertyListTest, NotADictionaryOrNotAPropertyList) {
  const char* texts[] = {
      "",
      "not a property list",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>Version</string></array></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Version</key>",  // cut short
      "bplist00\x01\x02",
  };
  // Unparsable bytes and a top level that is not a dictionary give the same nullopt as an absent
  // key, so a caller cannot tell these apart.
  for (const char* text : texts) EXPECT_EQ(plistValue(text, "Version"), std::nullopt) << text;
}

TEST(PropertyListTest, TextThatIsNotUtf8IsMadeValid) {
  // The parser passes a damaged file's bytes through; a version text must still be UTF-8 before
  // it can go into a posture message.
  const std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Version</key><string>21\xff"
      "66</string></dict></plist>";
  // EF BF BD is the UTF-8 form of U+FFFD. The literal is split because the digits of "66" would
  // otherwise extend the hex escape.
  EXPECT_EQ(plistValue(xml, "Version"), PlistValue{std::string("21\xEF\xBF\xBD" "66")});
}

// Truth means not zero, without rounding: 0.25 cut down to an integer would wrongly be false.
TEST(PropertyListTest, NumberTruth) {
  EXPECT_FALSE(PlistNumber{std::int64_t{0}}.boolValue());
  EXPECT_TRUE(PlistNumber{std::int64_t{2}}.boolValue());
  EXPECT_FALSE(PlistNumber{0.0}.boolValue());
  EXPECT_TRUE(PlistNumber{0.25}.boolValue());
  EXPECT_FALSE(PlistNumber{false}.boolValue());
}

}  // namespace
}  // namespace halvex::detail
