/*
 * Checks the hex, Base64 and serial number conversions and the JSON form of the inventory, none of
 * which needs a keychain fixture here. The conversions are mostly tables of inputs and expected
 * results, and a failure usually prints the input to show which row broke. The hex and Base64
 * tables pin down opposite policies: one skips foreign characters, the other refuses the whole
 * text.
 */
#include <gtest/gtest.h>

#include "enclave/Enclave.h"

namespace enclave {
namespace {

TEST(FromHex, ReadsRunsOfDigitsInPairs) {
  struct Case {
    std::string_view text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"0a1b", Bytes{0x0a, 0x1b}},
      {"abc", Bytes{0xab, 0x0c}},
      {"AB", Bytes{0xab}},
      {"00", Bytes{0x00}},
      {"0x1f", Bytes{0x00, 0x1f}},
      {"de:ad-be ef", Bytes{0xde, 0xad, 0xbe, 0xef}},
      {"a:b", Bytes{0x0a, 0x0b}},
      {"", std::nullopt},
      {"xyz :-", std::nullopt},
  };
  // The optional separates a text without a single digit, which gives nullopt, from "00", which
  // gives one zero byte.
  for (const auto& c : cases) EXPECT_EQ(fromHex(c.text), c.bytes) << c.text;
}

TEST(ToHex, WritesTwoLowercaseDigitsPerByte) {
  EXPECT_EQ(toHex(Bytes{0x00, 0xff}), "00ff");
  EXPECT_EQ(toHex(Bytes{}), "");
  EXPECT_EQ(fromHex(toHex(Bytes{0x00, 0xff})), (Bytes{0x00, 0xff}));
}

TEST(Base64, EncodesWithPaddingAndDecodesStrictly) {
  struct Case {
    Bytes bytes;
    std::string_view text;
  } cases[] = {
      {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toBase64(c.bytes), c.text);
    EXPECT_EQ(fromBase64(c.text), c.bytes) << c.text;
  }
  // The texts with a blank or a newline already fail on their length, 5 or 9. Those of 4 or 8
  // characters pass that test and fail in the decoding table, where '-', '_' and a misplaced '='
  // all read as -1.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9vYmFy\n", " Zm9v", "Zm 9v", "Zg==Zg==", "Z===", "Zm9-", "Zm9_", "=Zg=", "Zm=v"})
    EXPECT_FALSE(fromBase64(bad)) << bad;
}

// Redundant zeros go, and a zero stays or is added only for whole bytes or for the sign: 000001
// becomes 01, and 00080 becomes 0080 because 80 alone would be negative in DER.
TEST(MassageSerialNumber, GivesTheHexOfAPositiveDerInteger) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"80", "0080"}, {"0080", "0080"}, {"00080", "0080"}, {"7f", "7f"},   {"abc", "0abc"},
      {"000001", "01"}, {"0", "00"},    {"00", ""},         {"AB", "AB"}, {"0a", "0a"},
      {"", ""},       {"f", "0f"},
      // Length is counted in user-perceived characters: "é" is one, though two bytes in UTF-8, and
      // so is "\r\n", and so is "e" with a combining acute accent (U+0301).
      {"\xc3\xa9" "7f", "0\xc3\xa9" "7f"}, {"\xc3\xa9", "0\xc3\xa9"}, {"7f\r\n", "07f\r\n"}, {"7f\n", "07f\n"},
      {"7e\xcc\x81", "7e\xcc\x81"}, {"e\xcc\x81" "7f", "0e\xcc\x81" "7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enclave::massageSerialNumber(c.in), c.out) << c.in;
}

TEST(Inv, EncodesPresentMembersInOrder) {
  EXPECT_EQ(Inv{}.encode(), "{}");
  EXPECT_EQ((Inv{std::vector<std::string>{"<a>"}, std::nullopt}.encode()), R"({"Keys":["<a>"]})");
  // An empty list is written as [], while an absent one leaves its member out.
  EXPECT_EQ((Inv{std::vector<std::string>{}, std::vector<std::string>{"<c 01>"}}.encode()), R"({"Keys":[],"Certs":["<c 01>"]})");
}

TEST(Inv, DecodesOnlyItsTwoMembers) {
  EXPECT_EQ(Inv::from(R"({"Certs":["x"],"Other":1})"), (Inv{std::nullopt, std::vector<std::string>{"x"}}));
  EXPECT_EQ(Inv::from("{}"), Inv{});
  const Inv full{std::vector<std::string>{"<k>", "<\"q\">"}, std::vector<std::string>{}};
  EXPECT_EQ(Inv::from(*full.encode()), full);
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes from an embedded NUL onwards. Without it the view would end at
  // the NUL, and the last text would be a plain {}, which decodes.
  for (std::string_view bad : {"[]"sv, "not json"sv, R"({"Keys":"x"})"sv, R"({"Keys":[1]})"sv, R"({"keys":[]})"sv,
                               "{\"Keys\":[]}\0garbage"sv, "{}\0"sv}) {
    auto decoded = Inv::from(bad);
    if (bad == R"({"keys":[]})") {
      EXPECT_EQ(decoded, Inv{});  // member names are case-sensitive: this one is not read
      continue;
    }
    EXPECT_FALSE(decoded) << bad;
  }
}

}  // namespace
}  // namespace enclave
