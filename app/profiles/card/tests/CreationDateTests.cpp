/*
 * Checks that date texts in two accepted forms become microseconds since the Unix epoch, and that
 * the displayed date follows the local time zone and locale. Parsing runs as a table of texts and
 * expected results. The display test changes process-wide settings first and puts them back at its
 * end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <QLocale>

#include "app/profiles/card/CreationDate.h"

namespace {

using app::profiles::card::formattedCreationDate;
using app::profiles::card::parseCreationDate;

// Instants count microseconds, so the fraction .123456 adds exactly 123456 to the whole-second
// value.
constexpr std::int64_t kSecond = 1'000'000;
// 2026-12-14T03:04:05Z
constexpr std::int64_t kInstant = 1'797'217'445 * kSecond;

TEST(CreationDate, ReadsTheCoreFormThenTheInternetForm) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // The offset is subtracted to reach UTC: 21:34:05 at -0530 is 03:04:05 on the next day. Times
  // before 1970 come out negative.
  const Case cases[] = {
      {"2026-12-14T03:04:05.000000+0000", kInstant},
      {"2026-12-14T04:04:05.123456+0100", kInstant + 123456},
      {"2026-12-13T21:34:05.000001-0530", kInstant + 1},
      {"2026-12-14T03:04:05Z", kInstant},
      {"2026-12-14T05:04:05+02:00", kInstant},
      {"2026-12-14T05:04:05+0200", kInstant},
      {"1969-12-31T23:59:59Z", -kSecond},
      {"2024-02-29T00:00:00Z", 1'709'164'800 * kSecond},
      // Not read: wrong fraction width, colon in the core form's fraction zone, no zone, bad
      // ranges, blanks, trailing text, the empty text.
      {"2026-12-14T03:04:05.12345+0000", std::nullopt},
      {"2026-12-14T03:04:05.123456Z", std::nullopt},
      {"2026-12-14T03:04:05", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-14T24:00:00Z", std::nullopt},
      {"2026-12-14T03:04:05+2400", std::nullopt},
      {" 2026-12-14T03:04:05Z", std::nullopt},
      {"2026-12-14T03:04:05Zx", std::nullopt},
      {"2026-12-14 03:04:05Z", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCreationDate(c.text), c.expected) << c.text;
}

TEST(CreationDate, ShowsMediumDateAndShortTimeInTheLocalZoneOrTheTextAsGiven) {
  const char* previous = std::getenv("TZ");
  // Copied because the pointer from getenv may stop being valid once setenv changes the variable;
  // later, previous serves only as a null test.
  const std::string saved = previous ? previous : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

  const QString shown = formattedCreationDate("2026-12-14T03:04:05.123456+0000");
  // 03:04 UTC is 22:04 the evening before in New York.
  EXPECT_TRUE(shown.startsWith("Dec 13, 2026, 10:04")) << shown.toStdString();
  // Start and end are checked apart, which leaves open the kind of space before PM; it varies with
  // the locale data.
  EXPECT_TRUE(shown.endsWith("PM")) << shown.toStdString();
  EXPECT_EQ(formattedCreationDate("2026-12-14T03:04:05Z"), formattedCreationDate("2026-12-13T22:04:05-05:00"));
  EXPECT_EQ(formattedCreationDate("not a date <b>"), "not a date <b>");
  EXPECT_EQ(formattedCreationDate(""), "");

  // EXPECT failures above do not leave the function, so this restoring code is still reached.
  QLocale::setDefault(QLocale::system());
  if (previous) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
