/*
 * Runs one table of byte strings through repair and validation, holding both to the same notion of
 * well-formed UTF-8.
 */
#include "halvex/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string kFFFD = "\xEF\xBF\xBD";

// E2 82 begins a valid sequence, so it yields one replacement; A0 cannot follow ED, so ED A0 80
// yields three.
TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, out;
  };
  // The literal is split after `\xFF` because a hex escape would otherwise swallow the following
  // `b`.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", "caf\xC3\xA9 \xF0\x9F\x94\x91"},  // valid 2- and 4-byte
      {"a\xFF" "b", "a" + kFFFD + "b"},                                // never-valid byte
      {"\xC0\xAF", kFFFD + kFFFD},                                      // overlong lead
      {"\xE2\x82", kFFFD},                                              // truncated 3-byte
      {"\xE2\x82" "A", kFFFD + "A"},                                    // cut by an ASCII byte
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},                          // surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},              // past U+10FFFF
      {"\xF0\x9F\x94", kFFFD},                                          // truncated 4-byte
      {"\x80\x80", kFFFD + kFFFD},                                      // lone continuations
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},          // NUL is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(halvex::ToValidUtf8(c.in), c.out) << "input of " << c.in.size() << " bytes";
    // Repair leaves valid input untouched, so equal columns mark the valid cases.
    EXPECT_EQ(halvex::IsValidUtf8(c.in), c.in == c.out);
    EXPECT_TRUE(halvex::IsValidUtf8(halvex::ToValidUtf8(c.in)));
  }
}

}  // namespace
