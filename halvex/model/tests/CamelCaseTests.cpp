#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <unicode/regex.h>

#include "CamelCase.h"
#include "halvex/model/LooseValue.h"

namespace {

using halvex::camelCase;

TEST(CamelCase, KeysMetInThePosture) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"isSecureEnclaveAvailable", "isSecureEnclaveAvailable"},
      {"installLocation", "installLocation"},
      {"hostName", "hostName"},
      {"Version", "version"},
      {"globalstate", "globalstate"},
      {"Current Capacity", "currentCapacity"},
      {"os_version", "osVersion"},
      {"hw.model", "hwModel"},
      {"CFBundleShortVersionString", "cfbundleshortversionstring"},
      {"IOPlatformUUID", "ioplatformuuid"},
      {"ID", "iD"},
      {"iDD", "idd"},
      {"disk0s1", "disk0s1"},
      {"os_2nd_build", "os2ndBuild"},  // a piece led by a number keeps its letters in lower case
      {"MAX-SPEED  (rpm)", "maxSpeedRpm"},
      {"", ""},
      {" _.-", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(camelCase(c.in), c.out) << '"' << c.in << '"';
}

TEST(CamelCase, UnicodeLettersMarksAndNumbersIgnoringTheProcessLocale) {
  EXPECT_EQ(camelCase("Ärger Größe"), "ärgerGröße");
  EXPECT_EQ(camelCase("ISTANBUL_ILI"), "istanbulIli");          // root locale: I lowers to i
  EXPECT_EQ(camelCase("cafe\xCC\x81_menu"), "cafe\xCC\x81Menu");  // a combining mark does not split
  EXPECT_EQ(camelCase("disk\xD9\xA3"), "disk\xD9\xA3");          // Arabic-Indic digit is a number
  EXPECT_EQ(camelCase("\xC3\x89tat"), "\xC3\xA9tat");             // "État": first character lowered
}

// The matcher must accept exactly the language of the grouped pattern it replaces; compare the
// two on every string of up to eight characters over a lower-case letter, an upper-case letter,
// a digit and a separator.
TEST(CamelCase, MatcherAcceptsExactlyTheGroupedPattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> grouped(icu::RegexPattern::compile(
      icu::UnicodeString(u"^[\\p{Ll}]+((\\p{N})|([\\p{Lu}\\p{N}][\\p{Ll}\\p{N}]+))*([\\p{Lu}])?$"), 0, parseError,
      status));
  ASSERT_TRUE(U_SUCCESS(status));
  const char16_t alphabet[] = {u'a', u'B', u'1', u'_'};
  int checked = 0;
  for (int length = 0; length <= 8; ++length) {
    int total = 1;
    for (int i = 0; i < length; ++i) total *= 4;
    for (int n = 0; n < total; ++n) {
      icu::UnicodeString text;
      for (int i = 0, k = n; i < length; ++i, k /= 4) text.append(alphabet[k % 4]);
      std::unique_ptr<icu::RegexMatcher> matcher(grouped->matcher(text, status));
      const bool expected = matcher->matches(status);
      ASSERT_TRUE(U_SUCCESS(status));
      std::string utf8;
      ASSERT_EQ(halvex::detail::isLowerCamelCase(text), expected) << text.toUTF8String(utf8);
      ++checked;
    }
  }
  EXPECT_GT(checked, 80000);
}

// A long run of digits used to make the grouped pattern backtrack exponentially.
TEST(CamelCase, LongDigitRunsFinish) {
  const std::string digits(5000, '1');
  EXPECT_EQ(camelCase("a" + digits + "!"), "a" + digits);
  EXPECT_EQ(camelCase("a" + digits + "B"), "a" + digits + "B");
}

}  // namespace
