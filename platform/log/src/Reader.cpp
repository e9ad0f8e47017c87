/*
 * Turns log records into tab-separated lines and back, and collects records from a folder of such
 * lines or from the systemd journal. Escaping on the way out leaves raw tabs only as separators,
 * so the way in can split a line first and unescape each field afterwards. Both collecting paths
 * pass their records through one filter on time and subsystem prefix. The folder path then sorts,
 * because its files come in no useful order; the journal path keeps the order in which the journal
 * is walked. The only state kept between calls is a per-thread cache of the last formatted second.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <systemd/sd-journal.h>

#include "platform/log/Reader.h"

namespace platform::log {

namespace {

using Clock = std::chrono::system_clock;

// This set must match the cases in appendEscaped: a character escaped there but missing here would
// be copied raw as part of the plain start of a field.
bool needsEscape(char c) { return c == '\\' || c == '\t' || c == '\n' || c == '\r'; }

void appendEscaped(std::string& out, std::string_view field) {
  // The usual field has nothing to escape and goes in whole.
  std::size_t plain = 0;
  while (plain < field.size() && !needsEscape(field[plain])) ++plain;
  out.append(field.data(), plain);
  for (char c : field.substr(plain)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

// Gives nothing for a backslash at the end or before an unknown letter, so parseLogLine rejects
// the line rather than guess at its text.
std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == field.size()) return std::nullopt;
    switch (field[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before that month. For 2021-01-05
  // the year is 2020 and the month 10: 306 + 5 - 1 = 310.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 shifts day 0 from 0000-03-01 to 1970-01-01. For
  // 2021-01-05: era 5, day of era 7615, so 730485 + 7615 - 719468 = 18632.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Takes plain digits only: from_chars alone would accept a minus sign for a signed type. A value
// too large for T fails as well.
template <class T>
bool number(std::string_view text, T& out) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// 2021-01-05T14:03:22.123456Z
std::optional<Clock::time_point> parseTime(std::string_view text) {
  // The length is tested first, so the fixed positions read here and below are all in range.
  if (text.size() != 27 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[26] != 'Z')
    return std::nullopt;
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  if (!number(text.substr(0, 4), year) || !number(text.substr(5, 2), month) || !number(text.substr(8, 2), day) ||
      !number(text.substr(11, 2), hour) || !number(text.substr(14, 2), minute) ||
      !number(text.substr(17, 2), second) || !number(text.substr(20, 6), micros))
    return std::nullopt;
  // The clock counts nanoseconds in 64 bits: years far from now would overflow it.
  if (year < 1970 || year > 2200) return std::nullopt;
  // Second 60 admits a leap second; the sum below carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                       std::chrono::microseconds(micros)));
}

// The time bound is inclusive, and an empty prefix lets every subsystem through.
bool matches(const Record& record, const Query& query) {
  return record.time >= query.since && std::string_view(record.subsystem).starts_with(query.subsystemPrefix);
}

}  // namespace

void appendLogLine(std::string& out, std::chrono::system_clock::time_point time, LogType type,
                   std::string_view sender, std::string_view subsystem, std::string_view process,
                   std::string_view category, std::string_view message) {
  // Rounding down rather than toward zero keeps the fraction between 0 and 999999 even for times
  // before 1970. Anything finer than a microsecond is lost, so a time read back can be slightly
  // earlier.
  auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  // The date and time of day change once a second: each thread keeps the text of its last second.
  thread_local std::chrono::sys_seconds cachedSecond{std::chrono::seconds(-1)};
  thread_local std::string cachedText;
  if (seconds != cachedSecond) {
    cachedText = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
    cachedSecond = seconds;
  }
  out += cachedText;
  char fraction[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  auto count = (micros - seconds).count();
  // Fills digits from the right and leaves the leading zeros in place: 1234 microseconds become
  // .001234Z.
  for (int i = 6; i >= 1 && count > 0; --i, count /= 10) fraction[i] = static_cast<char>('0' + count % 10);
  out.append(fraction, sizeof fraction);
  out += '\t';
  out += fmt::format_int(static_cast<unsigned>(type)).c_str();
  out += '\t';
  for (std::string_view field : {sender, subsystem, process, category}) {
    appendEscaped(out, field);
    out += '\t';
  }
  appendEscaped(out, message);
}

std::string formatLogLine(const Record& record) {
  std::string out;
  appendLogLine(out, record.time, record.type, record.sender, record.subsystem, record.process, record.category,
                record.message);
  return out;
}

std::optional<Record> parseLogLine(std::string_view line) {
  // A carriage return belonging to the text is written as \r, so a raw one at the end can only be
  // part of the line ending.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::array<std::string_view, 7> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The first six fields must each end in a tab; the seventh takes the rest of the line.
    std::size_t tab = i + 1 < fields.size() ? line.find('\t') : std::string_view::npos;
    if (i + 1 < fields.size() && tab == std::string_view::npos) return std::nullopt;
    fields[i] = line.substr(0, tab);
    line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  }
  // A tab left in the message means more than seven fields, since appendLogLine escapes tabs in
  // the text.
  if (fields[6].find('\t') != std::string_view::npos) return std::nullopt;
  Record record;
  auto time = parseTime(fields[0]);
  unsigned type = 0;
  // The number is only held to 0 to 255, not checked against the named types.
  if (!time || !number(fields[1], type) || type > 255) return std::nullopt;
  record.time = *time;
  record.type = static_cast<LogType>(type);
  // Same order as the fields appendLogLine writes after the time and type; the two must change
  // together.
  std::string* targets[] = {&record.sender, &record.subsystem, &record.process, &record.category, &record.message};
  for (std::size_t i = 0; i < 5; ++i) {
    auto text = unescape(fields[i + 2]);
    if (!text) return std::nullopt;
    *targets[i] = std::move(*text);
  }
  return record;
}

std::vector<Record> readLogFiles(const std::filesystem::path& directory, const Query& query) {
  std::vector<Record> records;
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error), end;
  for (; !error && it != end; it.increment(error)) {
    const auto& path = it->path();
    // Only the last extension counts: app.1.log is read, app.log.1 is not. A failed type check
    // skips just this entry, as the increment sets the error anew.
    if (path.extension() != ".log" || !it->is_regular_file(error)) continue;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      auto record = parseLogLine(line);
      if (record && matches(*record, query)) records.push_back(std::move(*record));
    }
  }
  sortByTime(records);
  return records;
}

void sortByTime(std::vector<Record>& records) {
  // A sort by (time, position) is stable without the temporary buffer std::stable_sort takes.
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return records[a].time != records[b].time ? records[a].time < records[b].time : a < b;
  });
  std::vector<Record> sorted;
  sorted.reserve(records.size());
  // Records are moved only once the sort is done, because its comparison reads their times. Times
  // 5, 3, 5 give the order 1, 0, 2.
  for (std::size_t i : order) sorted.push_back(std::move(records[i]));
  records = std::move(sorted);
}

namespace {

struct JournalCloser {
  void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};

// The journal hands back NAME=value in memory it owns and may reuse on a later call, so the value
// after the first equals sign is copied out.
std::optional<std::string> field(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  std::size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return std::nullopt;
  std::string_view text(static_cast<const char*>(data), length);
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(equals + 1));
}

// The journal calls return a negated errno, hence the sign change.
ReadError failure(std::string_view what, int code) {
  return ReadError{fmt::format("{}: {}", what, std::error_code(-code, std::generic_category()).message())};
}

}  // namespace

std::expected<std::vector<Record>, ReadError> readJournal(const Query& query,
                                                          const std::optional<std::filesystem::path>& directory) {
  sd_journal* raw = nullptr;
  int status = directory ? sd_journal_open_directory(&raw, directory->c_str(), 0)
                         : sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY);
  if (status < 0) return std::unexpected(failure("Cannot open the journal", status));
  // Owned from here on, so every early return below closes the journal.
  std::unique_ptr<sd_journal, JournalCloser> journal(raw);

  // Only the subsystems with the prefix: the journal matches exact values, so ask it for the
  // values it holds and match each one that begins with the prefix.
  std::vector<std::string> subsystems;
  if (sd_journal_query_unique(raw, "CORVANE_SUBSYSTEM") >= 0) {
    const void* data = nullptr;
    std::size_t length = 0;
    SD_JOURNAL_FOREACH_UNIQUE(raw, data, length) {
      std::string_view text(static_cast<const char*>(data), length);
      if (text.starts_with("CORVANE_SUBSYSTEM=") &&
          text.substr(sizeof("CORVANE_SUBSYSTEM=") - 1).starts_with(query.subsystemPrefix))
        subsystems.emplace_back(text);
    }
  }
  std::vector<Record> records;
  // With no match added the journal would return entries of every subsystem, so an empty list has
  // to end here.
  if (subsystems.empty()) return records;
  for (const auto& match : subsystems) {
    // The match is the whole NAME=value text. Several matches on one field are alternatives, so an
    // entry needs just one of these values.
    status = sd_journal_add_match(raw, match.data(), match.size());
    if (status < 0) return std::unexpected(failure("Cannot filter the journal", status));
  }

  auto since = std::chrono::duration_cast<std::chrono::microseconds>(query.since.time_since_epoch()).count();
  // A time before 1970 becomes 0; cast to unsigned, it would turn into a huge future time.
  status = sd_journal_seek_realtime_usec(raw, since > 0 ? static_cast<std::uint64_t>(since) : 0);
  if (status < 0) return std::unexpected(failure("Cannot seek in the journal", status));
  // Zero means the end and a negative value an error, which is why status is looked at again after
  // the loop.
  while ((status = sd_journal_next(raw)) > 0) {
    std::uint64_t usec = 0;
    if (sd_journal_get_realtime_usec(raw, &usec) < 0) continue;
    auto message = field(raw, "MESSAGE");
    auto subsystem = field(raw, "CORVANE_SUBSYSTEM");
    if (!message || !subsystem) continue;
    Record record;
    record.time = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(usec)));
    record.subsystem = std::move(*subsystem);
    record.message = std::move(*message);
    record.sender = field(raw, "SYSLOG_IDENTIFIER").value_or("");
    record.process = field(raw, "_COMM").value_or("");
    record.category = field(raw, "CORVANE_CATEGORY").value_or("");
    unsigned type = 0;
    auto typeText = field(raw, "CORVANE_TYPE");
    // A missing or unreadable type leaves the record's default, standard.
    if (typeText && number(*typeText, type) && type <= 255) record.type = static_cast<LogType>(type);
    // The seek only sets a starting place, in whole microseconds; this check holds each record to
    // the exact bound.
    if (matches(record, query)) records.push_back(std::move(record));
  }
  // An error partway discards the records gathered so far, so a caller never takes a partial list
  // for a full one.
  if (status < 0) return std::unexpected(failure("Cannot read the journal", status));
  return records;
}

}  // namespace platform::log
