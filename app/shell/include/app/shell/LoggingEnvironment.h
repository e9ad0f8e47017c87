#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/LogCategory.h"
#include "app/shell/SetupEnvironment.h"
#include "architecture/Effect.h"
#include "architecture/Never.h"
#include "halvex/model/Halvex_v2.h"
#include "platform/crashreport/CrashReport.h"
#include "platform/log/Log.h"
#include "platform/log/Reader.h"
#include "shared/RuntimeError.h"

namespace app::shell {

// ---- The log-line writer ----

// One line as a caller hands it to the writer.
struct LogLine {
  LogType type = LogType::standard;
  LogCategory category = LogCategory::other;
  std::string message;
  std::string file;
  std::string function;
  std::int64_t line = 0;
};

// Where the writer puts a line: the log (journald or the file sink) and the crash reporter's
// breadcrumbs. The live outputs are the machine's sink for the app's catalog and the crash
// client.
struct LogOutputs {
  std::function<void(const platform::log::Entry&)> write;
  std::function<void(platform::crashreport::Breadcrumb)> addBreadcrumb;

  static LogOutputs live();
};

// The file text as the line shows it: its last path component when the text reads as a URL
// reference ("/src/app/Setup.cpp" gives "Setup.cpp"), else the text unchanged (a path with a
// space stays whole).
std::string reducedFileName(std::string_view file);

// default and info give info, debug debug, error error, fault fatal, any other type warning.
platform::crashreport::Level breadcrumbLevel(LogType type);

// The entry and the breadcrumb of a line, as the writer sends them. The entry's line is
// "[file:function:line] message"; the breadcrumb carries the category and the data "file",
// "function", "line" (a number) and "message", and no message or type of its own.
platform::log::Entry logEntry(const LogLine& line, const std::string& subsystem);
platform::crashreport::Breadcrumb logBreadcrumb(const LogLine& line);

// Writes the line to both outputs. The subsystem is the app's bundle identifier.
void writeLogLine(const LogLine& line, const std::string& subsystem, const LogOutputs& outputs);

// The live `SetupEnvironment.log` operation over the given outputs: the effect
// `log: (type, category, message, file, function, line) -> Effect<Never>` that writes the line
// when it runs, with the configured bundle identifier as the subsystem.
std::function<architecture::Effect<architecture::Never>(LogType, LogCategory, const std::string&, const std::string&,
                                                        const std::string&, std::int64_t)>
logOperation(LogOutputs outputs);

// ---- The logs folder ----

// Application Support: $XDG_DATA_HOME, else ~/.local/share; nothing without either.
std::optional<std::filesystem::path> applicationSupportDirectory();

// <applicationSupport>/<catalog>/logs, made on the way (folders 0700). Something that exists at
// a step is taken as it is, except a link at "logs", which is refused (so emptying the folder
// never reaches outside it); a catalog folder behind a link is fine.
std::optional<std::filesystem::path> logsDirectory(const std::filesystem::path& applicationSupport,
                                                   std::string_view catalog);
// The same under the user's Application Support and the configured catalog folder name.
std::optional<std::filesystem::path> logsDirectory();

// The time as ISO 8601 UTC with milliseconds: 2021-01-05T14:03:22.123Z.
std::string logFileTimestamp(std::chrono::system_clock::time_point time);
std::string logFileTimestamp();

// "cv-logs-(<timestamp>).log" and "halvex-(<timestamp>).json".
std::string collectedLogsFileName(std::string_view timestamp);
std::string halvexFileName(std::string_view timestamp);

// A collected line: "2021-01-05 14:03:22 +0000: sender subsystem process category message".
std::string collectedLogLine(const platform::log::Record& record);

// Empties the logs folder (the folder stays): success, or a RuntimeError with "Failed to get logs
// directory", "Failed to get contents of logs directory" or "Failed to remove an item from the
// logs directory" (entries removed before the failing one stay removed).
std::expected<void, shared::RuntimeError> deleteLogsDirectoryContents(const std::optional<std::filesystem::path>& logs);


// The recent log as log collection reads it: opening can fail (nothing is written then), and so
// can reading.
using LogReader = std::function<std::expected<std::vector<platform::log::Record>, platform::log::ReadError>(
    const platform::log::Query&)>;

// What the folder operations use; the live values reach the machine, tests put fakes in.
struct LogFolderServices {
  std::function<std::optional<std::filesystem::path>()> logsDirectory;
  std::function<std::string()> timestamp;
  std::function<std::chrono::system_clock::time_point()> now;
  // Opens the log store: the journal (when journald runs) and the file sinks' files.
  std::function<std::expected<LogReader, platform::log::ReadError>()> openLogStore;
  // Writes a file atomically; false when it could not.
  std::function<bool(const std::filesystem::path&, std::string_view)> writeFile;
  // Shows a file in the file manager.
  std::function<void(const std::filesystem::path&)> reveal;

  static LogFolderServices live();
};

// Opens the machine's log store: the local journal when journald's socket exists, plus every log
// file in the catalog's state log folder.
std::expected<LogReader, platform::log::ReadError> openLiveLogStore();

// Shows the file in the file manager (org.freedesktop.FileManager1.ShowItems on the session bus),
// else opens its folder with xdg-open. Returns at once.
void revealInFileManager(const std::filesystem::path& file);

// ---- The logging environment ----

struct LoggingEnvironment {
  using LevelOperation = std::function<architecture::Effect<architecture::Never>(LogCategory, const std::string&)>;

  LevelOperation logDefault;
  LevelOperation logInfo;
  LevelOperation logDebug;
  LevelOperation logError;
  LevelOperation logFault;
  architecture::Effect<std::expected<void, shared::RuntimeError>> deleteLogsDirectory;
  architecture::Effect<architecture::Never> collectAndPersistLogs;
  std::function<architecture::Effect<architecture::Never>(const halvex::Halvex_v2&)> persistHalvexToLogsDirectory;

  // The level operations write through `setup().log` with this environment's own location and
  // the function text "LoggingEnvironment"; log collection runs on the global queue.
  static LoggingEnvironment live(SetupLookup setup, LogFolderServices services = LogFolderServices::live());
};

// The subsystem prefix log collection keeps, and its window.
inline constexpr std::string_view collectedSubsystemPrefix = "com.corvane";
inline constexpr std::chrono::seconds collectionWindow{1'209'600};

}  // namespace app::shell
