/*
 * Checks formatLogLine and parseLogLine against each other: the exact text written, the round trip
 * of awkward texts, and the lines that must be refused. A record is seven fields separated by tabs
 * on one line, so tabs, line breaks and backslashes inside a text have to be escaped. The tests
 * start from the record sample() builds and vary it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/log/Reader.h"

namespace platform::log {
namespace {

using namespace std::chrono_literals;

Record sample(std::string message) {
  Record record;
  // Whole microseconds, as the line keeps six decimals; a finer time would not compare equal after
  // a round trip.
  record.time = std::chrono::sys_days(std::chrono::year(2021) / 1 / 5) + 14h + 3min + 22s + 123456us;
  record.type = LogType::error;
  record.sender = "corvane";
  record.subsystem = "com.corvane.app";
  record.process = "Corvane";
  record.category = "other";
  record.message = std::move(message);
  return record;
}

TEST(LogLine, WritesOneLineInTheFixedLayout) {
  EXPECT_EQ(formatLogLine(sample("[a.cpp:f:1] hello")),
            "2021-01-05T14:03:22.123456Z\t16\tcorvane\tcom.corvane.app\tCorvane\tother\t[a.cpp:f:1] hello");
}

TEST(LogLine, AnyTextRoundTrips) {
  // The backslash followed by a plain n must come back as those two characters, not as a line
  // break.
  for (std::string message : {"", "plain", "tab\there", "two\nlines\r\n", "back\\slash \\n literal", "é ✓ \x01"}) {
    auto record = sample(message);
    // Fields before the message need escaping too: a raw tab here would make eight fields of
    // seven.
    record.category = "cat\tegory";
    auto line = formatLogLine(record);
    EXPECT_EQ(line.find('\n'), std::string::npos) << message;
    auto back = parseLogLine(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(*back, record);
  }
  // An entry of a type outside the known ones keeps its number.
  auto odd = sample("x");
  odd.type = static_cast<LogType>(42);
  EXPECT_EQ(parseLogLine(formatLogLine(odd))->type, static_cast<LogType>(42));
}

TEST(LogLine, MalformedLinesAreNoRecords) {
  const std::string good = formatLogLine(sample("m"));
  // The cut line ends after the first letter of the subsystem. The uncommented rows have an eighth
  // field, an unknown escape, and a backslash with nothing after it.
  for (const std::string& line : std::vector<std::string>{
           std::string(),
           std::string("garbage"),
           good.substr(0, 40),                                   // cut short
           "2021-13-05T14:03:22.123456Z\t0\ta\tb\tc\td\tm",      // month 13
           "2921-01-05T14:03:22.123456Z\t0\ta\tb\tc\td\tm",      // beyond the clock's range
           "2021-01-05 14:03:22.123456Z\t0\ta\tb\tc\td\tm",      // wrong separator
           "2021-01-05T14:03:22.123456Z\t-1\ta\tb\tc\td\tm",     // negative type
           "2021-01-05T14:03:22.123456Z\t256\ta\tb\tc\td\tm",    // type out of range
           "2021-01-05T14:03:22.123456Z\t0\ta\tb\tc\td\tm\textra",
           "2021-01-05T14:03:22.123456Z\t0\ta\tb\tc\td\tbad \\q escape",
           "2021-01-05T14:03:22.123456Z\t0\ta\tb\tc\td\ttrailing \\",
       }) {
    EXPECT_FALSE(parseLogLine(line)) << line;
  }
  // A file with CRLF endings, split at the line feed, leaves this carriage return behind; it is
  // tolerated.
  EXPECT_TRUE(parseLogLine(good + "\r"));
}

}  // namespace
}  // namespace platform::log
