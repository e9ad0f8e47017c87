/*
 * Drives codeReducer with the live environment and checks both halves of its result: the code left
 * in the state and the effect returned. The reduce helper applies one action to a freshly built
 * code and runs the effect to record what it emits. The table feeds it one row at a time, while
 * the typing test keeps a single code across many actions. The remaining tests check the character
 * and length rules directly, the deletion of a multi-byte character and a very large paste.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/profiles/add/CodeReducer.h"

namespace {

using namespace std::string_literals;
using app::profiles::add::Character;
using app::profiles::add::Code;
using app::profiles::add::CodeAction;
using app::profiles::add::codeReducer;
using app::profiles::add::isCodeFilled;
using app::profiles::add::isValidCodeCharacter;
using app::profiles::add::liveCodeEnvironment;
using app::profiles::add::uppercasedCodeCharacter;
using Effect = architecture::Effect<CodeAction>;

// The expected results for the rows below. Effects are compared with ==, so a test can check the
// returned effect itself as well as what it emits.
const Effect kNone = Effect::none();
const Effect kFilled = Effect::value(CodeAction::make<"filled">());
const Effect kInvalid = Effect::value(CodeAction::make<"invalidEntry">());

struct Outcome {
  Code code;
  std::vector<std::string> emitted;  // the labels of what the effect emits when run
  Effect effect;
};

// The starting code is stored as given, without passing through the reducer, so a case can begin
// from any text. The callback writes into the local `out`, so only emissions made before `run`
// returns are recorded.
Outcome reduce(std::string code, const CodeAction& action) {
  Outcome out{Code(std::move(code)), {}, Effect::none()};
  out.effect = codeReducer().reduce(out.code, action, liveCodeEnvironment());
  out.effect.run([&](const CodeAction& emitted) { out.emitted.push_back(architecture::describe(emitted)); });
  return out;
}

struct Row {
  const char* name;
  std::string before;
  CodeAction action;
  std::string after;
  const Effect& effect;
};

// A full code ignores typing before validity is looked at, which is why a tenth hyphen gives no
// effect while a fourth one gives invalidEntry. A paste replaces the old code and reports
// invalidEntry only when it had text but no valid character: "abc def" keeps six characters and
// stays silent, "-----" is refused, and "" just empties the code.
TEST(CodeReducer, TypingPastingAndDeletingFollowTheRules) {
  const std::string e_acute = "e\xCC\x81";             // "e" + combining acute: one character
  const std::string fullWidthOne = "\xEF\xBC\x91";     // full-width digit one
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // two regional indicators
  // Literals with the s suffix keep an embedded NUL, where a plain char pointer would end the
  // string. Some literals are split after a hex escape because a following letter such as b or c
  // would be read as another hex digit.
  const Row rows[] = {
      {"a lower-case letter is stored in capitals", "AB", CodeAction::append("c"), "ABC", kNone},
      {"the ninth valid character fills the code", "ABCDEFGH", CodeAction::append("9"), "ABCDEFGH9", kFilled},
      {"a tenth valid character is ignored", "ABCDEFGH9", CodeAction::append("z"), "ABCDEFGH9", kNone},
      {"a tenth invalid character is ignored unchecked", "ABCDEFGH9", CodeAction::append("-"), "ABCDEFGH9", kNone},
      {"a hyphen is refused", "ABC", CodeAction::append("-"), "ABC", kInvalid},
      {"an accented letter is refused", "ABC", CodeAction::append("\xC3\xA9"), "ABC", kInvalid},
      {"a decomposed accented letter is one refused character", "ABC", CodeAction::append(e_acute), "ABC", kInvalid},
      {"a full-width digit is refused", "ABC", CodeAction::append(fullWidthOne), "ABC", kInvalid},
      {"CR LF is one refused character", "ABC", CodeAction::append("\r\n"), "ABC", kInvalid},
      {"separators are dropped from a pasted code", "", CodeAction::set("abc-def-ghi"), "ABCDEFGHI", kFilled},
      {"a short pasted code does not fill", "", CodeAction::set("abc def"), "ABCDEF", kNone},
      {"only the first nine are kept", "", CodeAction::set("abcdefghijkl"), "ABCDEFGHI", kFilled},
      {"a paste without a valid character empties the code", "ABCDE", CodeAction::set("-----"), "", kInvalid},
      {"an empty paste empties the code silently", "ABC", CodeAction::set(""), "", kNone},
      {"a paste over a complete code replaces it", "ABCDEFGHI", CodeAction::set("123456789"), "123456789", kFilled},
      {"graphemes with a letter inside count as one invalid character", "",
       CodeAction::set("a" + e_acute + "b\r\nc" + fullWidthOne + flag + "d"), "ABCD", kNone},
      {"each ill-formed byte sequence is one invalid character", "",
       CodeAction::set("a\xFF" "b\xC3" "c\xE2\x82" "d\xF0\x9F\x87" "e"s), "ABCDE", kNone},
      {"NUL and bidirectional marks are invalid", "",
       CodeAction::set("a\0b\xE2\x80\x8F" "c\xE2\x80\xAE" "d"s), "ABCD", kNone},
      {"a paste of nothing but invalid bytes is refused", "A", CodeAction::set("\xFF\xFE\xC0\x80"), "", kInvalid},
      {"delete removes the last character", "ABC", CodeAction::make<"dropLast">(), "AB", kNone},
      {"delete on the empty code does nothing", "", CodeAction::make<"dropLast">(), "", kNone},
      {"reset empties the code", "ABCDEFGHI", CodeAction::make<"reset">(), "", kNone},
      {"the filled output coming back changes nothing", "ABCDEFGHI", CodeAction::make<"filled">(), "ABCDEFGHI", kNone},
      {"the refusal coming back changes nothing", "AB", CodeAction::make<"invalidEntry">(), "AB", kNone},
  };
  for (const auto& row : rows) {
    // Adds the row's name to a failure, since all rows share the same expectation lines.
    SCOPED_TRACE(row.name);
    const Outcome out = reduce(row.before, row.action);
    EXPECT_EQ(out.code, Code(row.after));
    EXPECT_EQ(out.effect, row.effect);
    EXPECT_LE(out.emitted.size(), 1u);
  }
}

// Eleven characters go into one code: "5" is the ninth and emits filled, then "6" and "7" meet a
// full code and emit nothing.
TEST(CodeReducer, TypingAbcGivesAbcAndTheNinthCharacterEmitsFilledOnce) {
  Code code;
  std::vector<std::string> emitted;
  for (const char* typed : {"a", "b", "c", "d", "1", "2", "3", "4", "5", "6", "7"}) {
    codeReducer().reduce(code, CodeAction::append(typed), liveCodeEnvironment()).run([&](const CodeAction& action) {
      emitted.push_back(architecture::describe(action));
    });
  }
  EXPECT_EQ(code, Code("ABCD12345"));
  // Stops the test here on a wrong count, so that emitted[0] is not read from an empty vector.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], architecture::describe(CodeAction::make<"filled">()));
}

// The two regional indicators take eight bytes but form one flag, so removing a byte or a single
// code point would leave a broken remainder instead of "AB".
TEST(CodeReducer, DeleteRemovesAWholeCharacterEvenWhenItSpansSeveralBytes) {
  // Only a caller's own environment can store such a character; delete must not split it.
  Code code("AB\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
  codeReducer().reduce(code, CodeAction::make<"dropLast">(), liveCodeEnvironment());
  EXPECT_EQ(code, Code("AB"));
}

TEST(CodeRules, TheLiveRulesAcceptExactlyTheSixtyTwoAsciiLettersAndDigits) {
  int valid = 0;
  // Tries each byte value as a one-byte string, including NUL and the values above 127. The 62 are
  // 26 capitals, 26 small letters and 10 digits.
  for (int byte = 0; byte < 256; ++byte) valid += isValidCodeCharacter(Character(1, static_cast<char>(byte)));
  EXPECT_EQ(valid, 62);
  // A valid character is exactly one ASCII byte, so the empty string, two letters, and look-alikes
  // such as the Cyrillic capital A in the last entry must fail.
  for (const char* other : {"", "ab", "\xC3\xA9", "\xEF\xBC\x91", "\r\n", "\xD0\x90"}) {
    EXPECT_FALSE(isValidCodeCharacter(other)) << other;
  }
  EXPECT_EQ(uppercasedCodeCharacter("q"), "Q");
  EXPECT_EQ(uppercasedCodeCharacter("Q"), "Q");
  EXPECT_EQ(uppercasedCodeCharacter("7"), "7");
  // Capitals are made for ASCII letters only; é comes back unchanged, not as É.
  EXPECT_EQ(uppercasedCodeCharacter("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(liveCodeEnvironment().length, 9);
}

// Filled means at least the given length: ten characters pass a limit of nine, eight do not.
TEST(CodeRules, FilledCountsCharactersNotBytes) {
  EXPECT_TRUE(isCodeFilled(Code("ABCDEFGHI"), 9));
  EXPECT_TRUE(isCodeFilled(Code("ABCDEFGHIJ"), 9));
  EXPECT_FALSE(isCodeFilled(Code("ABCDEFGH"), 9));
  // Four characters in twelve bytes.
  EXPECT_FALSE(isCodeFilled(Code("a\xC3\xA9" "b\xEF\xBC\x91" "c\r\n"), 9));
  EXPECT_TRUE(isCodeFilled(Code("a\xC3\xA9" "b\xEF\xBC\x91" "c\r\n"), 4));
}

TEST(CodeReducer, AHugePasteKeepsTheFirstNineValidCharacters) {
  // One megabyte of invalid characters (combining marks, ill-formed bytes, emoji sequences) with
  // the valid characters at the very end: the whole text is read once.
  std::string text;
  const std::string noise[] = {"\xCC\x81", "\xFF", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", "-", " ", "\r\n"};
  // Cycles through the pieces until the text reaches 1,048,576 bytes.
  for (std::size_t i = 0; text.size() < (1u << 20); ++i) text += noise[i % std::size(noise)];
  // Ten valid characters, so the final 8 must be dropped. Cutting the text to a length before
  // filtering would lose all of them.
  text += "k7q2m9x4p8";
  const Outcome out = reduce("", CodeAction::set(text));
  EXPECT_EQ(out.code, Code("K7Q2M9X4P"));
  EXPECT_EQ(out.effect, kFilled);
}

}  // namespace
