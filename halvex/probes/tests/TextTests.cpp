/*
 * Table-driven checks of how a text is cut into lines and how its first and last lines are picked.
 * Each row holds an input and the expected result, and the name or text streamed after the
 * comparison tells which row failed.
 */
#include <gtest/gtest.h>

#include "halvex/probes/Process.h"

namespace halvex {
namespace {

using Lines = std::vector<std::string>;

TEST(LinesTest, CutsAtEveryBreakAfterDroppingOneTrailingBreak) {
  struct Case {
    const char* name;
    std::string text;
    Lines expected;
  };
  // A break at the very end is dropped before the cut, and there CR LF goes as one. Inside the
  // text CR and LF cut separately, so "a\r\nb\r\n" first becomes "a\r\nb" and then a, an empty
  // line and b.
  const Case cases[] = {
      {"two lines ending in LF", "a\nb\n", {"a", "b"}},
      {"without the final LF", "a\nb", {"a", "b"}},
      {"two final LFs", "a\nb\n\n", {"a", "b", ""}},
      {"final CR LF removed whole", "a\r\nb\r\n", {"a", "", "b"}},
      {"CR LF inside gives an empty line", "a\r\nb", {"a", "", "b"}},
      {"empty text", "", {""}},
      {"one break", "\n", {""}},
      {"one CR LF", "\r\n", {""}},
      {"VT", "a\vb", {"a", "b"}},
      {"FF", "a\fb", {"a", "b"}},
      {"CR", "a\rb\r", {"a", "b"}},
      {"NEL", "a\u0085b\u0085", {"a", "b"}},
      {"LS", "a\u2028b\u2028", {"a", "b"}},
      {"PS", "a\u2029b", {"a", "b"}},
      {"final LF CR is two breaks", "a\n\r", {"a", ""}},
      {"other characters stay", "\u00e9\u2027x\u0084", {"\u00e9\u2027x\u0084"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines(c.text), c.expected) << c.name;
}

TEST(LinesTest, FirstAndLastLine) {
  struct Case {
    std::string text, first, last;
  };
  const Case cases[] = {
      {"", "", ""},
      {"\n", "", ""},
      {"only", "only", "only"},
      {"first\nmiddle\nlast\n", "first", "last"},
      {"FileVault is On.\r\n", "FileVault is On.", "FileVault is On."},
      {"x\n\n", "x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstLine(c.text), c.first) << c.text;
    EXPECT_EQ(lastLine(c.text), c.last) << c.text;
  }
}

}  // namespace
}  // namespace halvex
