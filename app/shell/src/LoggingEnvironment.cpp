/*
 * Builds the effects behind the app's logging environment: a log operation per level, emptying the
 * logs folder, collecting recent log records into a file, and saving a Halvex_v2 record as JSON.
 * The level operations and the errors of collection go through the environment that the setup
 * lookup returns at that moment. Folder, clock, log store, file writing and revealing come in
 * through LogFolderServices, whose live version uses the functions defined here. The logs folder
 * is resolved anew on each run and created if missing, so no separate preparation step is needed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/shell/LoggingEnvironment.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/log/LogQueue.h"
#include "shared/Config.h"

namespace app::shell {

namespace fs = std::filesystem;
using architecture::Effect;
using architecture::Never;

namespace {

// Makes `folder` (and what is missing on the way) with mode 0700 when nothing exists there.
bool ensureFolder(const fs::path& folder) {
  std::error_code error;
  // The link itself is examined, so a dangling link counts as existing and no mkdir is tried over
  // it. True therefore means that something is there, not that it is a folder.
  if (fs::exists(fs::symlink_status(folder, error))) return true;
  // Parents come first, since mkdir makes one level only: with just /a present, /a/b/c makes /a/b
  // and then /a/b/c. The comparison with the parent ends the recursion at the root, which is its
  // own parent.
  if (folder.has_parent_path() && folder.parent_path() != folder && !ensureFolder(folder.parent_path())) return false;
  // EEXIST counts as success because another process may have made the folder since the check
  // above.
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

void ignoreOutput(Never) {}

}  // namespace

std::optional<fs::path> applicationSupportDirectory() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is ignored and HOME is tried instead, so the result never depends on
  // the working directory.
  if (data && *data == '/') return fs::path(data);
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> logsDirectory(const fs::path& applicationSupport, std::string_view catalog) {
  std::error_code error;
  fs::path catalogFolder = applicationSupport / std::string(catalog);
  // Something at the catalog path is taken as it is (a folder behind a link included).
  if (!fs::exists(catalogFolder, error) && !ensureFolder(catalogFolder)) return std::nullopt;
  fs::path logs = catalogFolder / "logs";
  auto status = fs::symlink_status(logs, error);
  // A link at "logs" could point anywhere; emptying the logs folder must never reach outside it.
  if (fs::is_symlink(status)) return std::nullopt;
  // The status taken before the link check is reused here, and only a missing entry leads to
  // mkdir.
  if (!fs::exists(status) && ::mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  return logs;
}

std::optional<fs::path> logsDirectory() {
  auto support = applicationSupportDirectory();
  if (!support) return std::nullopt;
  return logsDirectory(*support, shared::configValue(shared::ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS));
}

std::string logFileTimestamp(std::chrono::system_clock::time_point time) {
  auto millis = std::chrono::time_point_cast<std::chrono::milliseconds>(time);
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(millis);
  // The cast to seconds truncates towards zero. For -1 ms it gives 0, so one second is taken off
  // and the remainder becomes 999, printed as 1969-12-31T23:59:59.999Z. Without this the
  // millisecond part would be negative.
  if (millis < seconds) seconds -= std::chrono::seconds(1);  // before 1970: round down
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", seconds, (millis - seconds).count());
}

std::string logFileTimestamp() { return logFileTimestamp(std::chrono::system_clock::now()); }

std::string collectedLogsFileName(std::string_view timestamp) { return fmt::format("cv-logs-({}).log", timestamp); }
std::string halvexFileName(std::string_view timestamp) { return fmt::format("halvex-({}).json", timestamp); }

std::string collectedLogLine(const platform::log::Record& record) {
  // Whole seconds keep a fraction out of the %S field. The system clock counts in UTC, which is
  // why the offset in the format can be the fixed text +0000.
  auto seconds = std::chrono::floor<std::chrono::seconds>(record.time);
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000: {} {} {} {} {}", seconds, record.sender, record.subsystem,
                     record.process, record.category, record.message);
}

std::expected<void, shared::RuntimeError> deleteLogsDirectoryContents(const std::optional<fs::path>& logs) {
  using shared::RuntimeError;
  if (!logs) return std::unexpected(RuntimeError::description("Failed to get logs directory"));
  std::error_code error;
  std::vector<fs::path> entries;
  fs::directory_iterator it(*logs, error), end;
  // The paths are gathered before anything is removed, because changing a folder during iteration
  // leaves it unspecified what the iterator still sees. A failed open or increment ends the loop
  // with the error set, so nothing has been deleted when the check below returns.
  for (; !error && it != end; it.increment(error)) entries.push_back(it->path());
  if (error) return std::unexpected(RuntimeError::description("Failed to get contents of logs directory"));
  for (const auto& entry : entries) {
    // remove_all removes a link itself, never what it points to.
    fs::remove_all(entry, error);
    // The first failure stops the loop; entries removed before it stay removed.
    if (error) return std::unexpected(RuntimeError::description("Failed to remove an item from the logs directory"));
  }
  return {};
}

std::expected<LogReader, platform::log::ReadError> openLiveLogStore() {
  std::string catalog = shared::configValue(shared::ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS);
  std::error_code error;
  // Checked once, when the store is opened; the reader keeps this answer for all its queries.
  bool journal = fs::exists(fs::path(platform::log::journalSocketPath), error);
  return LogReader([catalog, journal](const platform::log::Query& query)
                       -> std::expected<std::vector<platform::log::Record>, platform::log::ReadError> {
    // The app's own lines still queued reach the file first.
    platform::log::queuedSystemSink(catalog)->flush();
    // The file sinks' files hold what was written while journald was away; both are read.
    auto records = platform::log::readLogFiles(platform::log::stateLogDirectory(catalog), query);
    if (journal) {
      auto fromJournal = platform::log::readJournal(query);
      // A journal failure fails the whole query, dropping the records already read from the files.
      if (!fromJournal) return std::unexpected(fromJournal.error());
      records.insert(records.end(), fromJournal->begin(), fromJournal->end());
      // Appending puts all journal records after the file records, so the merged list needs
      // sorting again.
      platform::log::sortByTime(records);
    }
    return records;
  });
}

LogFolderServices LogFolderServices::live() {
  return LogFolderServices{
      [] { return app::shell::logsDirectory(); },
      [] { return logFileTimestamp(); },
      [] { return std::chrono::system_clock::now(); },
      [] { return openLiveLogStore(); },
      [](const fs::path& file, std::string_view text) { return platform::foundation::writeFileAtomically(file, text).has_value(); },
      [](const fs::path& file) { revealInFileManager(file); },
  };
}

namespace {

// The setup lookup is called when the effect runs, not when it is built, so a message uses the
// environment in place at that time. The reported line is the one passed in by live(), the same
// for all messages of a level.
LoggingEnvironment::LevelOperation levelOperation(SetupLookup setup, LogType type, std::string_view name,
                                                  std::int64_t line) {
  return [setup = std::move(setup), type, name, line](LogCategory category, const std::string& message) {
    return Effect<Never>::named({category, message}, name, [setup, type, category, message, line](const auto&) {
      setup().log(type, category, message, __FILE__, "LoggingEnvironment", line).run(ignoreOutput);
    });
  };
}

// A line about log collection itself, written through the set-up environment in use.
void logCollectionError(const SetupLookup& setup, const std::string& message, std::int64_t line) {
  setup().log(LogType::error, LogCategory::other, message, __FILE__, "LoggingEnvironment", line).run(ignoreOutput);
}

// Runs the collection in order: folder, store, records, file, reveal. Each failing step logs an
// error and ends the run, so the file is revealed only after a successful write.
void collectAndPersist(const SetupLookup& setup, const LogFolderServices& services) {
  auto logs = services.logsDirectory();
  if (!logs) {
    logCollectionError(setup, "Log collection: failed to get logs directory", __LINE__);
    return;
  }
  fs::path file = *logs / collectedLogsFileName(services.timestamp());
  auto store = services.openLogStore();
  if (!store) {
    logCollectionError(setup, "Log collection: failed to open the log store: " + store.error().message, __LINE__);
    return;
  }
  auto records = (*store)(platform::log::Query{services.now() - collectionWindow, std::string(collectedSubsystemPrefix)});
  if (!records) {
    // Nothing was written, so there is nothing to show.
    logCollectionError(setup, "Log collection: failed to read the log store: " + records.error().message, __LINE__);
    return;
  }
  std::string text;
  // Newlines go between records, not after the last. With no records the text is empty, and an
  // empty file is still written and revealed.
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (i) text += '\n';
    text += collectedLogLine((*records)[i]);
  }
  if (!services.writeFile(file, text)) {
    logCollectionError(setup, "Log collection: failed to write " + file.filename().string(), __LINE__);
    return;
  }
  services.reveal(file);
}

// Text for the effect's argument description; it falls back to the type name when the record
// cannot be turned into JSON.
std::string describeRecord(const halvex::Halvex_v2& record) {
  auto json = record.toJSONString(false);
  return json ? *json : std::string("Halvex_v2");
}

}  // namespace

LoggingEnvironment LoggingEnvironment::live(SetupLookup setup, LogFolderServices services) {
  using DeleteResult = std::expected<void, shared::RuntimeError>;
  const std::span<const architecture::Argument> none;
  auto deleteLogs = Effect<DeleteResult>::named(
      none, "deleteLogsDirectory(_:run:)", [services](const Effect<DeleteResult>::Callback& callback) {
        callback(deleteLogsDirectoryContents(services.logsDirectory()));
      });
  auto collect = Effect<Never>::named(none, "collectAndPersistLogs(_:run:)",
                                      [setup, services](const auto&) { collectAndPersist(setup, services); })
                     .observe(architecture::Scheduler::global(), architecture::Scheduler::When::immediately());
  auto persist = [services](const halvex::Halvex_v2& record) {
    return Effect<Never>::named({describeRecord(record)}, "persistHalvexToLogsDirectory(_:run:)",
                                [services, record](const auto&) {
                                  // The JSON is made first, so a record that cannot be converted
                                  // returns before the logs folder is looked up or created.
                                  auto json = record.toJSONString(true);
                                  if (!json) return;
                                  auto logs = services.logsDirectory();
                                  if (!logs) return;
                                  services.writeFile(*logs / halvexFileName(services.timestamp()), *json);
                                });
  };
  // These values are matched to the members by position, so their order must follow the
  // declaration of LoggingEnvironment. Each __LINE__ differs, which lets the line number in a log
  // entry tell the levels apart.
  return LoggingEnvironment{
      levelOperation(setup, LogType::standard, "logDefault(_:run:)", __LINE__),
      levelOperation(setup, LogType::info, "logInfo(_:run:)", __LINE__),
      levelOperation(setup, LogType::debug, "logDebug(_:run:)", __LINE__),
      levelOperation(setup, LogType::error, "logError(_:run:)", __LINE__),
      levelOperation(setup, LogType::fault, "logFault(_:run:)", __LINE__),
      std::move(deleteLogs),
      std::move(collect),
      std::move(persist),
  };
}

}  // namespace app::shell
