#include "shared/install/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace shared {
namespace {

TEST(LogText, EscapesWhatCouldForgeOrHideALineAndKeepsPrintableText) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"/home/ana/Corvane.app", "/home/ana/Corvane.app"},
      {"/a\nInstaller helper exiting\r", "/a\\nInstaller helper exiting\\r"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"back\\nslash", "back\\\\nslash"},
      {"/h\xc3\xa9l\xc3\xa8ne/\xe6\x97\xa5\xf0\x9f\x94\x91", "/h\xc3\xa9l\xc3\xa8ne/\xe6\x97\xa5\xf0\x9f\x94\x91"},
      // Not UTF-8: a stray continuation byte, a cut sequence, an overlong slash, a surrogate.
      {"\x80/\xc3/\xc0\xaf/\xed\xa0\x80", "\\x80/\\xc3/\\xc0\\xaf/\\xed\\xa0\\x80"},
      // A C1 control, the line separator, a right-to-left override.
      {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xae" "d", "a\\u{0085}b\\u{2028}c\\u{202e}d"},
  };
  for (const auto& c : cases) EXPECT_EQ(logText(c.text), c.shown) << c.text;
}

TEST(LogText, ALongTextShowsItsFirstKibibyteAndItsLength) {
  EXPECT_EQ(logText(std::string(kLogTextLimit, 'a')), std::string(kLogTextLimit, 'a'));
  const std::string path = "/" + std::string(60 * 1024, 'a');
  EXPECT_EQ(logText(path), path.substr(0, kLogTextLimit) + "... (61441 bytes)");
  // The bound counts escaped bytes, and never cuts an escape or a character in two.
  const std::string escaped = logText(std::string(2000, '\n'));
  EXPECT_EQ(escaped.size(), kLogTextLimit + std::string("... (2000 bytes)").size());
  EXPECT_EQ(escaped.substr(kLogTextLimit - 2), "\\n... (2000 bytes)");
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xe6\x97\xa5";  // 3 bytes each: 341 fit in 1024
  EXPECT_EQ(logText(wide), wide.substr(0, 341 * 3) + "... (1200 bytes)");
  EXPECT_EQ(logText(std::string(500, '\x01')).substr(1020), "\\x01... (500 bytes)");
}

}  // namespace
}  // namespace shared
