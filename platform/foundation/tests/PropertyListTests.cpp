/*
 * Checks that parsing keeps each top-level entry by its kind and that bad files read as empty.
 * parsePlistDictionary tells a failure, nullopt, from an empty dictionary; readPlistDictionary
 * gives an empty one for both, so the file test first reads a good file through the same path.
 */
#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ScratchFolder.h"

namespace platform::foundation {
namespace {

// The last string ends in the byte 0xFF, which never occurs in UTF-8. It must come back as U+FFFD,
// the bytes EF BF BD, without spoiling the other entries.
constexpr std::string_view kXml =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
    "<key>text</key><string>a &amp; b</string>"
    "<key>empty</key><string></string>"
    "<key>count</key><integer>7</integer>"
    "<key>flag</key><false/>"
    "<key>list</key><array><string>x</string></array>"
    "<key>bad</key><string>21\xff</string>"
    "</dict></plist>";

TEST(PlistDictionaryTest, ReadsEveryKeyByKind) {
  const auto dictionary = parsePlistDictionary(kXml);
  ASSERT_TRUE(dictionary);
  const PlistDictionary expected = {
      {"text", std::string("a & b")},
      {"empty", std::string()},
      {"count", PlistNumber{std::int64_t{7}}},
      {"flag", PlistNumber{false}},
      {"list", PlistOther{}},
      {"bad", std::string("21\xEF\xBF\xBD")},
  };
  EXPECT_EQ(*dictionary, expected);
}

class PlistFileTest : public testing::ScratchFolder {
 protected:
  std::filesystem::path write(const std::string& name, std::string_view bytes) {
    const auto path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(PlistFileTest, EmptyWhenMissingUnparseableOrNotADictionary) {
  EXPECT_EQ(readPlistDictionary(write("good.plist", kXml)).size(), 6u);
  EXPECT_TRUE(readPlistDictionary(folder_ / "missing.plist").empty());
  EXPECT_TRUE(readPlistDictionary(folder_).empty());  // a folder
  EXPECT_TRUE(readPlistDictionary(write("junk.plist", "not a property list")).empty());
  // The first 80 bytes end just after "a &amp; b", before its closing tag.
  EXPECT_TRUE(readPlistDictionary(write("cut.plist", kXml.substr(0, 80))).empty());
  EXPECT_TRUE(readPlistDictionary(write("array.plist", "<plist version=\"1.0\"><array/></plist>")).empty());
  EXPECT_EQ(parsePlistDictionary("<plist version=\"1.0\"><dict/></plist>"), PlistDictionary{});
  EXPECT_EQ(parsePlistDictionary("<plist version=\"1.0\"><string>x</string></plist>"), std::nullopt);
}

}  // namespace
}  // namespace platform::foundation
