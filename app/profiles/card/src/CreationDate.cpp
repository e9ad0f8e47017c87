/*
 * Turns a creation timestamp into text in the user's locale and local time. Two strict forms are
 * tried in turn, one with microseconds and one without; small readers share a position that moves
 * through the text, and the fields they collect become microseconds since 1970 in UTC. A text that
 * fits neither form is shown unchanged.
 */
#include "app/profiles/card/CreationDate.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

namespace app::profiles::card {

namespace {

// Reads exactly `count` ASCII digits at `at`, advancing past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // The position is checked first, because the subtraction is unsigned and would wrap if it lay
  // past the end. On failure the position stays where it was.
  if (at > text.size() || text.size() - at < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

// Moves past the character only if it matches.
bool literal(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; dateAndTime checks that before it calls.
int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Counts years from March, so that the leap day falls at the end of a year and needs no special
  // case. January and February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too, which keeps yearOfEra between 0 and 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Days since 1 March, which is 0. For 2024-03-01 the era is 5 and yearOfEra 24, so dayOfEra is
  // 24 * 365 + 6 = 8766, and the result is 730485 + 8766 - 719468 = 19783.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "yyyy-MM-ddTHH:mm:ss", checked for range.
std::optional<Fields> dateAndTime(std::string_view text, std::size_t& at) {
  Fields f;
  const auto year = digits(text, at, 4);
  if (!year || !literal(text, at, '-')) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || !literal(text, at, '-')) return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day || !literal(text, at, 'T')) return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || !literal(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || !literal(text, at, ':')) return std::nullopt;
  const auto second = digits(text, at, 2);
  if (!second) return std::nullopt;
  // The tests run left to right, so daysInMonth is reached with a valid month. 2023-02-29 is
  // refused here, 2024-02-29 passes.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  f = {*year, *month, *day, *hour, *minute, *second};
  return f;
}

// A zone offset in seconds east of UTC: a sign, two hour digits, an optional colon (when
// `colon` allows it) and two minute digits.
std::optional<int> zoneOffset(std::string_view text, std::size_t& at, bool allowColon) {
  // The sign is required. "+0530" gives 19800 and "-0800" gives -28800.
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
  const int sign = text[at] == '-' ? -1 : 1;
  ++at;
  const auto hours = digits(text, at, 2);
  if (!hours) return std::nullopt;
  if (allowColon && at < text.size() && text[at] == ':') ++at;
  const auto minutes = digits(text, at, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return sign * (*hours * 3600 + *minutes * 60);
}

// The offset is subtracted because the fields are local to it: 05:30 at +0530 is midnight UTC. The
// day count is 64 bits wide, which makes the products 64 bits wide as well.
std::int64_t instant(const Fields& f, int microseconds, int offsetSeconds) {
  const std::int64_t days = daysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  const std::int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - offsetSeconds;
  return seconds * 1'000'000 + microseconds;
}

// Wants a point, exactly six fraction digits and an offset without a colon, with nothing after it,
// as in "2024-03-01T05:30:00.000000+0530".
std::optional<std::int64_t> coreForm(std::string_view text) {
  std::size_t at = 0;
  const auto fields = dateAndTime(text, at);
  if (!fields || !literal(text, at, '.')) return std::nullopt;
  const auto fraction = digits(text, at, 6);
  if (!fraction) return std::nullopt;
  const auto offset = zoneOffset(text, at, false);
  if (!offset || at != text.size()) return std::nullopt;
  return instant(*fields, *fraction, *offset);
}

// Takes no fraction, and wants either a capital Z or an offset whose colon is optional, as in
// "2024-03-01T05:30:00+05:30". Trailing characters make it fail.
std::optional<std::int64_t> internetForm(std::string_view text) {
  std::size_t at = 0;
  const auto fields = dateAndTime(text, at);
  if (!fields) return std::nullopt;
  int offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else {
    const auto zone = zoneOffset(text, at, true);
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  if (at != text.size()) return std::nullopt;
  return instant(*fields, 0, offset);
}

// The locale's medium date: its long date without the weekday, with the month abbreviated.
QString mediumDateFormat(const QLocale& locale) {
  // For example, "dddd, MMMM d, yyyy" becomes "MMM d, yyyy": the pattern also removes the commas,
  // points and spaces that follow the weekday.
  QString format = locale.dateFormat(QLocale::LongFormat);
  static const QRegularExpression weekday(QStringLiteral("d{4}[,.\\s]*"));
  format.remove(weekday);
  format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return format.trimmed();
}

}  // namespace

// The order does not affect the result, since the first form requires a fraction and the second
// refuses one.
std::optional<std::int64_t> parseCreationDate(std::string_view text) {
  if (auto parsed = coreForm(text)) return parsed;
  return internetForm(text);
}

QString formattedCreationDate(const std::string& text) {
  const auto parsed = parseCreationDate(text);
  if (!parsed) return QString::fromStdString(text);
  // Whole milliseconds toward the past, so a negative instant rounds like a positive one.
  std::int64_t ms = *parsed / 1000;
  // Division cuts toward zero: -1500 microseconds gives -1 with a remainder of -500, and this step
  // makes it -2.
  if (*parsed % 1000 < 0) --ms;
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  const QLocale locale;
  return locale.toString(local.date(), mediumDateFormat(locale)) + QStringLiteral(", ") +
         locale.toString(local.time(), QLocale::ShortFormat);
}

}  // namespace app::profiles::card
