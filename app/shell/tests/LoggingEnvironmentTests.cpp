/*
 * Tests the logging environment and the folder functions beneath it against temporary directories
 * on the real file system. LoggingEnvironment::live gets a setup that records log lines and
 * services taken from FakeFolder, whose fields a test changes to choose the folder, the stored
 * records or a failure. Effects are built first and run later, and collection also needs a virtual
 * global queue that is drained before its results are read. Outcomes are judged by the files on
 * disk, the revealed paths and the recorded lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Recording.h"
#include "app/shell/LoggingEnvironment.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;
using testing::RecordedLines;
using testing::recordingSetup;

// Owns one temporary folder for the length of a test and removes it with all its contents at the
// end, also when an assertion returns early.
class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/corvane-shell-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

mode_t modeOf(const fs::path& path) {
  // lstat describes a link itself and not its target, so a link cannot pass for a folder with the
  // expected mode. The mask keeps the nine permission bits and drops the file type.
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so a test of
// emptiness needs another sign that the file was written.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Services over a scratch folder, with a scripted store, a recorded reveal and a fixed clock.
struct FakeFolder {
  Scratch scratch;
  // Absent means that no logs folder could be obtained.
  std::optional<fs::path> logs;
  bool storeOpens = true;
  // Holds either the records a read returns or the error it fails with, which is separate from the
  // store failing to open.
  std::expected<std::vector<platform::log::Record>, platform::log::ReadError> records = std::vector<platform::log::Record>{};
  bool writeWorks = true;
  std::vector<fs::path> revealed;
  // The latest query put to the store; it stays absent until a read takes place.
  std::optional<platform::log::Query> asked;

  // The lambdas hold a pointer to this object and read its fields when called. A test can
  // therefore change a field after building an environment and see it at the next run, but the
  // object must outlive that environment and stay where it is.
  LogFolderServices services() {
    return LogFolderServices{
        [this] { return logs; },
        [] { return std::string("2021-01-05T14:03:22.123Z"); },
        [] { return std::chrono::sys_days(std::chrono::year(2021) / 1 / 15) + std::chrono::hours(0); },
        [this]() -> std::expected<LogReader, platform::log::ReadError> {
          // Opening and reading are two steps that can each fail: this flag fails the first, and
          // an error in records fails the second.
          if (!storeOpens) return std::unexpected(platform::log::ReadError{"no store"});
          return LogReader([this](const platform::log::Query& query) {
            asked = query;
            return records;
          });
        },
        [this](const fs::path& file, std::string_view text) { return writeWorks && platform::foundation::writeFileAtomically(file, text).has_value(); },
        [this](const fs::path& file) { revealed.push_back(file); },
    };
  }
};

TEST(LoggingEnvironment, EachMemberIsLabelledWithItsNameAndArguments) {
  auto recorded = std::make_shared<RecordedLines>();
  FakeFolder folder;
  auto environment = LoggingEnvironment::live(recordingSetup(recorded), folder.services());
  struct Case {
    architecture::Effect<architecture::Never> effect;
    const char* label;
  };
  // The arguments are printed by raw value, so export_ appears as "export", and an empty message
  // leaves nothing after the comma.
  for (const auto& [effect, label] : {
           Case{environment.logDefault(LogCategory::other, "abc"), "logDefault: (other, abc) -> Effect<Never>"},
           Case{environment.logInfo(LogCategory::ui, "x y"), "logInfo: (ui, x y) -> Effect<Never>"},
           Case{environment.logDebug(LogCategory::export_, ""), "logDebug: (export, ) -> Effect<Never>"},
           Case{environment.logError(LogCategory::registrationAndSigning, "e"),
                "logError: (registrationAndSigning, e) -> Effect<Never>"},
           Case{environment.logFault(LogCategory::rustCore, "f"), "logFault: (rustCore, f) -> Effect<Never>"},
       }) {
    EXPECT_EQ(effect.tree().value, label);
  }
  EXPECT_EQ(environment.deleteLogsDirectory.tree().value,
            "deleteLogsDirectory: () -> Effect<Result<(), RuntimeError>>");
  // Collection is wrapped so that it runs on the global queue. The wrapper is the root of the
  // tree, and the operation's own label sits in its single child.
  EXPECT_EQ(environment.collectAndPersistLogs.tree().value, "observe(on: global, when: immediately)");
  ASSERT_EQ(environment.collectAndPersistLogs.tree().children().size(), 1u);
  EXPECT_EQ(environment.collectAndPersistLogs.tree().children()[0].value, "collectAndPersistLogs: () -> Effect<Never>");
  EXPECT_TRUE(recorded->snapshot().empty());  // building the effects logs nothing
}

// The recorded lines must appear in the order in which the operations ran, since they are matched
// to the types by index. The location is that of the environment's source file and not of the
// caller.
TEST(LoggingEnvironment, LevelOperationsWriteThroughTheSetupInUseWithTheirOwnLocation) {
  auto recorded = std::make_shared<RecordedLines>();
  FakeFolder folder;
  auto environment = LoggingEnvironment::live(recordingSetup(recorded), folder.services());
  struct Case {
    LoggingEnvironment::LevelOperation operation;
    LogType type;
  };
  for (const auto& [operation, type] : {Case{environment.logDefault, LogType::standard}, Case{environment.logInfo, LogType::info},
                                        Case{environment.logDebug, LogType::debug}, Case{environment.logError, LogType::error},
                                        Case{environment.logFault, LogType::fault}})
    operation(LogCategory::profile, "message").run(testing::ignore);
  auto lines = recorded->snapshot();
  ASSERT_EQ(lines.size(), 5u);
  const LogType types[] = {LogType::standard, LogType::info, LogType::debug, LogType::error, LogType::fault};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].type, types[i]);
    EXPECT_EQ(lines[i].category, LogCategory::profile);
    EXPECT_EQ(lines[i].message, "message");
    EXPECT_EQ(lines[i].function, "LoggingEnvironment");
    EXPECT_EQ(reducedFileName(lines[i].file), "LoggingEnvironment.cpp");
    EXPECT_GT(lines[i].line, 0);
  }
  // Each level has its own line.
  EXPECT_NE(lines[0].line, lines[1].line);
  EXPECT_NE(lines[3].line, lines[4].line);
}

TEST(LogsDirectory, MakesPrivateFoldersOnTheWayAndTakesWhatExists) {
  Scratch scratch;
  // This folder does not exist yet, so the call has to create it as well as the two folders below
  // it.
  auto support = scratch.root() / "share";
  auto logs = logsDirectory(support, "Catalog");
  ASSERT_TRUE(logs);
  EXPECT_EQ(*logs, support / "Catalog" / "logs");
  EXPECT_TRUE(fs::is_directory(*logs));
  EXPECT_EQ(modeOf(*logs), 0700u);
  EXPECT_EQ(modeOf(support / "Catalog"), 0700u);
  EXPECT_EQ(logsDirectory(support, "Catalog"), logs);  // a second call finds it

  // A plain file named "logs" is taken as the folder; the operations then fail at listing.
  fs::create_directories(support / "Other");
  std::ofstream(support / "Other" / "logs") << "x";
  auto plain = logsDirectory(support, "Other");
  // Only the later listing notices that this is not a folder, which is why the path is still
  // returned here.
  ASSERT_TRUE(plain);
  EXPECT_EQ(deleteLogsDirectoryContents(plain).error().localizedDescription(), "Failed to get contents of logs directory");
}

TEST(LogsDirectory, ALinkAtLogsIsRefusedSoDeletingNeverEmptiesAFolderOutside) {
  Scratch scratch;
  auto outside = scratch.root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "precious";
  auto support = scratch.root() / "share";
  fs::create_directories(support / "Catalog");
  fs::create_directory_symlink(outside, support / "Catalog" / "logs");

  // The refusal happens while the folder is looked up. Deletion then receives an absent folder and
  // stops with the lookup error, before it lists or removes anything behind the link.
  EXPECT_FALSE(logsDirectory(support, "Catalog"));
  auto result = deleteLogsDirectoryContents(logsDirectory(support, "Catalog"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().localizedDescription(), "Failed to get logs directory");
  EXPECT_EQ(readFile(outside / "keep.txt"), "precious");

  // A catalog folder behind a link still works.
  fs::create_directories(scratch.root() / "real-catalog");
  fs::create_directory_symlink(scratch.root() / "real-catalog", support / "Linked");
  // Only a link at the last component is refused; one at the catalog level is followed, and "logs"
  // is created inside its target.
  auto linked = logsDirectory(support, "Linked");
  ASSERT_TRUE(linked);
  EXPECT_TRUE(fs::is_directory(scratch.root() / "real-catalog" / "logs"));
}

TEST(DeleteLogsDirectory, EmptiesTheFolderAndKeepsIt) {
  auto recorded = std::make_shared<RecordedLines>();
  FakeFolder folder;
  folder.logs = logsDirectory(folder.scratch.root(), "Catalog");
  ASSERT_TRUE(folder.logs);
  auto environment = LoggingEnvironment::live(recordingSetup(recorded), folder.services());
  // Each run must emit exactly one result, and must do so before run returns because no queue is
  // drained here. With no result, at(0) throws instead of reading past the end.
  auto run = [&] {
    std::vector<std::expected<void, shared::RuntimeError>> outputs;
    environment.deleteLogsDirectory.run([&](auto result) { outputs.push_back(result); });
    EXPECT_EQ(outputs.size(), 1u);
    return outputs.at(0);
  };
  EXPECT_TRUE(run());  // an empty folder

  std::ofstream(*folder.logs / "cv-logs-(1).log") << "a";
  // Hidden files and whole subtrees count as contents too, so listing only visible files or
  // removing only empty folders would not be enough.
  std::ofstream(*folder.logs / ".hidden") << "b";
  fs::create_directories(*folder.logs / "nested" / "deeper");
  std::ofstream(*folder.logs / "nested" / "deeper" / "c") << "c";
  // A link inside the folder goes, what it points to stays.
  auto outside = folder.scratch.root() / "outside.txt";
  std::ofstream(outside) << "stays";
  fs::create_symlink(outside, *folder.logs / "link");
  EXPECT_TRUE(run());
  EXPECT_TRUE(fs::is_directory(*folder.logs));
  EXPECT_TRUE(fs::is_empty(*folder.logs));
  EXPECT_EQ(readFile(outside), "stays");

  // The folder is asked for at each run, so the environment built above sees that it is gone.
  folder.logs.reset();
  auto missing = run();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().localizedDescription(), "Failed to get logs directory");
}

// Sets or clears the immutable flag of a file; false where the file system or the user cannot.
bool setImmutable(const fs::path& file, bool on) {
  // Read-only access is enough to change the flags, and it still works once the file is immutable,
  // when opening for writing would fail.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Starting from the flags already present keeps the others as they are when this one bit is
  // switched.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Nothing is set unless the flags were read first; otherwise the file would lose its other
  // flags.
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(DeleteLogsDirectory, StopsAtTheFirstEntryThatCannotBeRemoved) {
  Scratch scratch;
  auto logs = logsDirectory(scratch.root(), "Catalog");
  ASSERT_TRUE(logs);
  std::ofstream(*logs / "stuck.log") << "x";
  if (!setImmutable(*logs / "stuck.log", true)) GTEST_SKIP() << "cannot make a file immutable here";
  // The order in which a folder lists its entries is not fixed, so any number of these may be gone
  // when deletion stops; the test makes no claim about them.
  for (int i = 0; i < 5; ++i) std::ofstream(*logs / ("other-" + std::to_string(i))) << "y";
  auto result = deleteLogsDirectoryContents(logs);
  // The flag is cleared before the first assertion that can leave the test, because Scratch could
  // not remove the folder while the file is immutable.
  setImmutable(*logs / "stuck.log", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().localizedDescription(), "Failed to remove an item from the logs directory");
  EXPECT_TRUE(fs::exists(*logs / "stuck.log"));
  EXPECT_TRUE(fs::is_directory(*logs));
}

TEST(LogFileTimestamp, IsISO8601UTCWithMilliseconds) {
  using namespace std::chrono;
  // The parts add up to 22.123999 seconds. The expected ".123" shows that microseconds are cut off
  // and not rounded up to ".124".
  auto time = sys_days(year(2021) / 1 / 5) + 14h + 3min + 22s + 123ms + 999us;
  EXPECT_EQ(logFileTimestamp(time), "2021-01-05T14:03:22.123Z");
  EXPECT_EQ(logFileTimestamp(sys_days(year(2021) / 1 / 5)), "2021-01-05T00:00:00.000Z");
  EXPECT_EQ(collectedLogsFileName("2021-01-05T14:03:22.123Z"), "cv-logs-(2021-01-05T14:03:22.123Z).log");
  EXPECT_EQ(halvexFileName("T"), "halvex-(T).json");
  // The length is fixed: 10 characters of date, the T, 12 of time with milliseconds and the Z make
  // 24.
  EXPECT_EQ(logFileTimestamp().size(), 24u);
}

// Makes a record at 14:03 plus the given seconds, so 22 gives 14:03:22. The names after the type
// are sender, subsystem, process and category, in the order in which the collected line prints
// them.
platform::log::Record record(int second, std::string message) {
  using namespace std::chrono;
  return platform::log::Record{sys_days(year(2021) / 1 / 5) + 14h + 3min + seconds(second), LogType::standard,
                               "corvane", "com.corvane.app", "Corvane", "other", std::move(message)};
}

// Holds the folder and the recorder as members so that a test can arrange them before collect()
// and inspect them afterwards; the environment itself is built anew in each call.
class Collection : public ::testing::Test {
 protected:
  // Runs the collection effect on a virtual global queue and returns what it logged.
  std::vector<LogLine> collect() {
    auto loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
    // The guard has to be in place before the effect is run, or the work would not land on this
    // loop.
    platform::dispatch::ScopedGlobalQueue global(loop);
    auto environment = LoggingEnvironment::live(recordingSetup(recorded_), folder_.services());
    environment.collectAndPersistLogs.run(testing::ignore);
    // Requires an empty recorder at the start as well, so a test that collects more than once must
    // replace it between calls.
    EXPECT_TRUE(recorded_->snapshot().empty()) << "collection runs on the global queue, not in the call";
    loop->runUntilIdle();
    return recorded_->snapshot();
  }
  // Needs a logs folder to be set, since it dereferences the optional.
  fs::path expectedFile() const { return *folder_.logs / "cv-logs-(2021-01-05T14:03:22.123Z).log"; }

  std::shared_ptr<RecordedLines> recorded_ = std::make_shared<RecordedLines>();
  FakeFolder folder_;
};

TEST_F(Collection, WritesTheWindowsLinesAndRevealsTheFile) {
  folder_.logs = logsDirectory(folder_.scratch.root(), "Catalog");
  folder_.records = std::vector{record(22, "[a.cpp:f:1] first"), record(23, "second")};
  // A successful collection logs nothing of its own.
  EXPECT_TRUE(collect().empty());
  ASSERT_EQ(folder_.revealed, std::vector{expectedFile()});
  // Records are joined by newlines with none after the last, so the file ends with the final
  // message.
  EXPECT_EQ(readFile(expectedFile()),
            "2021-01-05 14:03:22 +0000: corvane com.corvane.app Corvane other [a.cpp:f:1] first\n"
            "2021-01-05 14:03:23 +0000: corvane com.corvane.app Corvane other second");
  EXPECT_EQ(modeOf(expectedFile()), 0600u);
  ASSERT_TRUE(folder_.asked);
  // The query asks for a prefix shorter than the full identifier "com.corvane.app", so other
  // subsystems that begin with it match too.
  EXPECT_EQ(folder_.asked->subsystemPrefix, "com.corvane");
  EXPECT_EQ(folder_.asked->since, std::chrono::sys_days(std::chrono::year(2021) / 1 / 1));  // 14 days back
}

TEST_F(Collection, AnEmptyWindowGivesAnEmptyFileThatIsRevealed) {
  folder_.logs = logsDirectory(folder_.scratch.root(), "Catalog");
  collect();
  // The reveal is what proves that a file was written, because reading a missing file would also
  // give an empty string.
  EXPECT_EQ(folder_.revealed.size(), 1u);
  EXPECT_EQ(readFile(expectedFile()), "");
}

// Each case starts from a state that would succeed and breaks one step. Whatever the step, the
// user is shown no file and exactly one error is logged.
TEST_F(Collection, RevealsNothingAndLogsAnErrorWhenNoFileWasWritten) {
  struct Case {
    const char* name;
    std::function<void(FakeFolder&)> arrange;
  };
  for (const auto& [name, arrange] : std::vector<Case>{
           {"no logs folder", [](FakeFolder& f) { f.logs.reset(); }},
           {"store does not open", [](FakeFolder& f) { f.storeOpens = false; }},
           {"store read fails", [](FakeFolder& f) { f.records = std::unexpected(platform::log::ReadError{"gone"}); }},
           {"write fails", [](FakeFolder& f) { f.writeWorks = false; }},
       }) {
    SCOPED_TRACE(name);
    // A fresh recorder keeps the previous case's error out of the count and satisfies the check in
    // collect() that nothing is logged before the loop runs.
    recorded_ = std::make_shared<RecordedLines>();
    // Set again because the first case clears it; after the first pass the folder exists and is
    // simply found.
    folder_.logs = logsDirectory(folder_.scratch.root(), "Catalog");
    folder_.storeOpens = true;
    folder_.records = std::vector{record(1, "x")};
    folder_.writeWorks = true;
    folder_.revealed.clear();
    arrange(folder_);
    auto lines = collect();
    EXPECT_TRUE(folder_.revealed.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, LogType::error);
    EXPECT_EQ(lines[0].category, LogCategory::other);
    // In the case without a folder there is no expected path to look for, and asking for one would
    // dereference an absent value.
    if (folder_.logs) {
      EXPECT_FALSE(fs::exists(expectedFile()));
    }
  }
}

TEST(PersistHalvex, WritesThePrettyJSONIntoTheLogsFolder) {
  auto source = std::getenv("CORVANE_SOURCE_DIR");
  // The fixture is found through this variable, so the test fails, and does not skip, when the
  // variable is unset.
  ASSERT_TRUE(source);
  auto document = halvex::Halvex_v2::fromJSONString(
      readFile(fs::path(source) / "halvex/model/tests/fixtures/filled.json"));
  ASSERT_TRUE(document);
  auto recorded = std::make_shared<RecordedLines>();
  FakeFolder folder;
  folder.logs = logsDirectory(folder.scratch.root(), "Catalog");
  auto environment = LoggingEnvironment::live(recordingSetup(recorded), folder.services());
  auto effect = environment.persistHalvexToLogsDirectory(*document);
  // The label carries the document as JSON, so only its beginning is compared.
  EXPECT_TRUE(effect.tree().value.starts_with("persistHalvexToLogsDirectory: ({"));
  effect.run(testing::ignore);
  auto file = *folder.logs / "halvex-(2021-01-05T14:03:22.123Z).json";
  // The file is there as soon as run returns: unlike collection, this effect needs no queue, and
  // it reveals nothing afterwards.
  EXPECT_EQ(readFile(file), document->toJSONString(true).value());
  EXPECT_TRUE(folder.revealed.empty());

  // Without a folder nothing is written and nothing fails.
  folder.logs.reset();
  environment.persistHalvexToLogsDirectory(*document).run(testing::ignore);
}

}  // namespace
}  // namespace app::shell
