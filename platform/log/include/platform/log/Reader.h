#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Log.h"

namespace platform::log {

// One entry read back for log collection.
struct Record {
  std::chrono::system_clock::time_point time;
  LogType type = LogType::standard;
  std::string sender;     // the program's identifier (SYSLOG_IDENTIFIER in the journal)
  std::string subsystem;
  std::string process;    // the command name
  std::string category;
  std::string message;    // the composed line

  friend bool operator==(const Record&, const Record&) = default;
};

struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// What to read: entries at or after `since` whose subsystem begins with `subsystemPrefix`.
struct Query {
  std::chrono::system_clock::time_point since;
  std::string subsystemPrefix;
};

// ---- The file sink's lines ----
//
// One entry per line, fields separated by tabs:
//   2021-01-05T14:03:22.123456Z <tab> type <tab> sender <tab> subsystem <tab> process <tab>
//   category <tab> message
// Backslash, tab, newline and carriage return inside a field are written as \\, \t, \n, \r, so
// any text round-trips and a line never breaks.

std::string formatLogLine(const Record& record);
// The same line appended to `out`, from the fields themselves.
void appendLogLine(std::string& out, std::chrono::system_clock::time_point time, LogType type,
                   std::string_view sender, std::string_view subsystem, std::string_view process,
                   std::string_view category, std::string_view message);

// The record of one line, or nothing for a line that is not one (it is skipped, never fatal).
std::optional<Record> parseLogLine(std::string_view line);

// The records of the file sink's files in `directory`: every regular file whose name ends in
// ".log" (the app's, the agent's and their rotated files), oldest entry first. Lines that do not
// parse are skipped; a missing folder reads as no records.
std::vector<Record> readLogFiles(const std::filesystem::path& directory, const Query& query);

// Orders records by time, oldest first; records of the same time keep their order.
void sortByTime(std::vector<Record>& records);

// ---- The journal ----

// The entries of the local journal (or of the journal files in `directory`, when given), oldest
// first. Entries without a MESSAGE or CORVANE_SUBSYSTEM field, or with a subsystem outside the
// prefix, are skipped. Fails only when the journal cannot be opened or read.
std::expected<std::vector<Record>, ReadError> readJournal(const Query& query,
                                                          const std::optional<std::filesystem::path>& directory = {});

}  // namespace platform::log
