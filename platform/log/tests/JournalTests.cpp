/*
 * Sends entries through the system sink to a journald started just for the test, then reads them
 * back with readJournal. The sending and the checks run in a child process, whose verdict returns
 * as text for the parent to assert on. A second test reads a journal folder that does not exist.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "PrivateJournal.h"
#include "platform/log/Log.h"
#include "platform/log/Reader.h"

namespace platform::log {
namespace {

TEST(Journal, EntriesSentToAPrivateJournaldReadBack) {
  // An EXPECT in the forked child would be recorded there and lost to the parent, so the body
  // returns a description of the failure, or "" for success.
  auto run = corvane_test::withPrivateJournal([]() -> std::string {
    auto since = std::chrono::system_clock::now() - std::chrono::seconds(1);
    // The socket exists now, so the machine's sink is the journal.
    auto sink = systemSink("Catalog");
    sink->write(Entry{LogType::error, "com.corvane.app", "other", "[LoggingEnvironment.cpp:LoggingEnvironment:10] boom",
                      "LoggingEnvironment.cpp", "LoggingEnvironment", 10});
    sink->write(Entry{LogType::debug, "com.corvane.agent", "client", "two\nlines", "a.cpp", "f", 1});
    sink->write(Entry{LogType::info, "org.other", "other", "not ours", "a.cpp", "f", 1});
    std::vector<Record> records;
    // journald stores entries a little after it receives them, so the read is repeated. Waiting
    // for at least 2, not exactly 2, lets a wrongly included third entry end the wait and be named
    // by the check below.
    bool found = corvane_test::eventually([&] {
      auto read = readJournal(Query{since, "com.corvane"});
      if (read) records = *read;
      return records.size() >= 2;
    });
    if (!found) return "the journal did not give back the two entries";
    if (records.size() != 2) return "entries of another subsystem were read";
    const auto& first = records[0];
    if (first.message != "[LoggingEnvironment.cpp:LoggingEnvironment:10] boom") return "message: " + first.message;
    if (first.subsystem != "com.corvane.app" || first.category != "other") return "subsystem or category";
    if (first.type != LogType::error) return "type";
    if (first.sender != programName()) return "sender: " + first.sender;
    if (first.process != processName()) return "process: " + first.process;
    if (records[1].message != "two\nlines" || records[1].type != LogType::debug) return "second entry";
    // Nothing after the window's start.
    auto later = readJournal(Query{std::chrono::system_clock::now() + std::chrono::hours(1), "com.corvane"});
    if (!later || !later->empty()) return "entries before the window were read";
    return "";
  });
  // Not having run (no root, no journald) skips the test. A child that died without a report
  // counts as run and carries a message, so it fails below.
  if (!run.ran) GTEST_SKIP() << run.message;
  EXPECT_EQ(run.message, "");
}

TEST(Journal, AMissingJournalFolderReadsAsNothingOrAnError) {
  auto read = readJournal(Query{{}, "com.corvane"}, std::filesystem::path("/nonexistent/journal"));
  // Either outcome passes, an error or an empty list; only records from nowhere would fail.
  if (read) {
    EXPECT_TRUE(read->empty());
  }
}

}  // namespace
}  // namespace platform::log
