/*
 * Writes entries through the file sink into a real temporary folder and reads them back with
 * readLogFiles. In between, the tests look at file modes, rotation, damaged lines and a place that
 * cannot be written. The fixture makes a new folder for each test and removes it afterwards, so no
 * test sees another's files. The two tests at the end need no folder: one checks how the
 * environment picks the state folder, the other how entry types map to journal priorities.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/log/Log.h"
#include "platform/log/Reader.h"

namespace platform::log {
namespace {

namespace fs = std::filesystem;

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/corvane-log-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  static Entry entry(std::string subsystem, std::string category, std::string line, LogType type = LogType::info) {
    return Entry{type, std::move(subsystem), std::move(category), std::move(line), "/src/a.cpp", "f", 7};
  }
  static mode_t mode(const fs::path& path) {
    // Zeroed first, so a path that stat cannot read gives mode 0 and fails the comparison.
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 0777;
  }

  fs::path root_;
};

TEST_F(FileSinkTest, WritesPrivateFilesThatCollectionReadsBack) {
  auto folder = root_ / "state" / "catalog" / "log";
  // One second of slack keeps the entries inside the window even when their stamps are cut to a
  // coarser unit than the clock's.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  {
    // None of the three nested folders exists yet; the sink has to create them, and the modes
    // checked below are the ones it gave them.
    auto app = makeFileSink(folder / "app.log");
    auto agent = makeFileSink(folder / "agent.log");
    app->write(entry("com.corvane.app", "other", "[a.cpp:f:7] first\nsecond line", LogType::error));
    agent->write(entry("com.corvane.agent", "client", "from the agent"));
    // Written to the same file but outside the queried subsystem, so three writes give two
    // records.
    app->write(entry("org.elsewhere", "other", "not ours"));
    app->flush();
    agent->flush();
  }
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(folder.parent_path()), 0700u);
  EXPECT_EQ(mode(folder / "app.log"), 0600u);
  EXPECT_EQ(mode(folder / "agent.log"), 0600u);

  // The app's record is expected first although agent.log sorts before app.log: records of several
  // files come back in the order they were written, not file by file.
  auto records = readLogFiles(folder, Query{before, "com.corvane"});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "[a.cpp:f:7] first\nsecond line");
  EXPECT_EQ(records[0].type, LogType::error);
  EXPECT_EQ(records[0].category, "other");
  EXPECT_EQ(records[0].sender, programName());
  EXPECT_EQ(records[0].process, processName());
  EXPECT_EQ(records[1].subsystem, "com.corvane.agent");

  // Entries before the window are left out.
  EXPECT_TRUE(readLogFiles(folder, Query{std::chrono::system_clock::now() + std::chrono::hours(1), "com.corvane"})
                  .empty());
}

// A program ended by a signal never flushes: each line must already be in the file.
TEST_F(FileSinkTest, EveryLineIsInTheFileWithoutAFlush) {
  const auto file = root_ / "log" / "app.log";
  auto sink = makeFileSink(file);
  sink->write(entry("com.corvane.app", "other", "an ordinary line"));
  // The sink is still open here, so neither a flush nor its destructor can have put the line
  // there.
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("an ordinary line"), std::string::npos);
}

// A batch goes to the file in one piece, already there without a flush, and reads back as one
// record per entry in order (a message of several lines stays one record).
TEST_F(FileSinkTest, ABatchReadsBackAsItsEntriesInOrder) {
  const auto folder = root_ / "log";
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto sink = makeFileSink(folder / "agent.log");
  const std::vector<Entry> batch = {entry("com.corvane.agent", "agent", "first"),
                                    entry("com.corvane.agent", "agent", "second\nof two lines", LogType::error),
                                    entry("com.corvane.agent", "agent", "third")};
  sink->writeBatch(batch);
  // An empty batch must add no record; the count below stays at 3.
  sink->writeBatch({});
  const auto records = readLogFiles(folder, Query{before, "com.corvane"});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "first");
  EXPECT_EQ(records[1].message, "second\nof two lines");
  EXPECT_EQ(records[1].type, LogType::error);
  EXPECT_EQ(records[2].message, "third");
}

TEST_F(FileSinkTest, RotatesBySizeAndReadsTheRotatedFilesToo) {
  auto folder = root_ / "log";
  {
    // The limit is small enough that six short entries bring about a rotation.
    auto sink = makeFileSink(folder / "app.log", Rotation{400, 3});
    for (int i = 0; i < 6; ++i) sink->write(entry("com.corvane.app", "other", "entry " + std::to_string(i)));
    sink->flush();
  }
  EXPECT_TRUE(fs::exists(folder / "app.1.log"));
  EXPECT_EQ(mode(folder / "app.1.log"), 0600u);
  auto records = readLogFiles(folder, Query{{}, "com.corvane"});
  ASSERT_FALSE(records.empty());
  // The newest entry is in app.log, so the rotated files' records must come before it. The total
  // is left unchecked.
  EXPECT_EQ(records.back().message, "entry 5");
  // Less or equal, because two quick writes may carry the same time.
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_LE(records[i - 1].time, records[i].time);
}

TEST_F(FileSinkTest, SkipsLinesThatDoNotParse) {
  auto folder = root_ / "log";
  fs::create_directories(folder);
  {
    auto sink = makeFileSink(folder / "app.log");
    sink->write(entry("com.corvane.app", "ui", "kept"));
    sink->flush();
  }
  // Appended after the sink is closed: one line without tabs, and one whose bytes are not valid
  // UTF-8. Neither may stop the reader or hide the good line before them.
  std::ofstream(folder / "app.log", std::ios::app) << "torn line without fields\n\xff\xfe\n";
  // A well-formed line with a matching subsystem, but in a file that is not a log: the count of 1
  // shows that the reader passes it over.
  std::ofstream(folder / "notes.txt") << formatLogLine(Record{{}, LogType::info, "x", "com.corvane.x", "x", "c", "m"});
  auto records = readLogFiles(folder, Query{{}, "com.corvane"});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "kept");
  EXPECT_TRUE(readLogFiles(root_ / "missing", Query{{}, ""}).empty());
}

TEST_F(FileSinkTest, AnUnwritablePlaceDropsEntriesQuietly) {
  // A regular file stands where a folder is needed, so creating the path fails even for root, whom
  // permission bits would not stop.
  std::ofstream(root_ / "file") << "x";
  auto sink = makeFileSink(root_ / "file" / "log" / "app.log");
  sink->write(entry("com.corvane.app", "other", "lost"));
  sink->flush();
  SUCCEED();
}

TEST(StateLogDirectory, FollowsXdgStateHome) {
  const char* saved = std::getenv("XDG_STATE_HOME");
  // Copied at once, since the setenv calls below may invalidate the pointer getenv returned. After
  // that, saved only tells whether the variable was set.
  std::string keep = saved ? saved : "";
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(stateLogDirectory("Corvane"), fs::path("/x/state/Corvane/log"));
  ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as the base directory rules say
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(stateLogDirectory("Corvane"), fs::path("/home/u/.local/state/Corvane/log"));
  if (saved) ::setenv("XDG_STATE_HOME", keep.c_str(), 1); else ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", home.c_str(), 1);
}

TEST(JournalPriority, MapsTheFiveTypes) {
  struct Case { LogType type; int priority; };
  // Priorities follow syslog, where a smaller number is more urgent. The last case, a value
  // outside the named types, gets 5 like standard.
  for (auto [type, priority] : {Case{LogType::standard, 5}, Case{LogType::info, 6}, Case{LogType::debug, 7},
                                Case{LogType::error, 3}, Case{LogType::fault, 2},
                                Case{static_cast<LogType>(9), 5}})
    EXPECT_EQ(journalPriority(type), priority) << static_cast<int>(type);
}

}  // namespace
}  // namespace platform::log
