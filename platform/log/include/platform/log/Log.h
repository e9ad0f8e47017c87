#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform::log {

// The kind of a log entry, with the numbers the unified-log types have on the platform the app
// was first written for. Any other number is a valid value too (callers may pass one through);
// it is written with the priority of `standard` and read back unchanged from the file sink.
enum class LogType : std::uint8_t {
  standard = 0,  // the "default" type
  info = 1,
  debug = 2,
  error = 16,
  fault = 17,
};

// The journald priority of a type: 5 (notice) for the default type, 6 info, 7 debug, 3 error,
// 2 critical for a fault; other values get 5.
int journalPriority(LogType type);

// One entry as a program writes it. `line` is the composed line that readers show; the code
// location travels beside it in the journal's CODE_* fields.
struct Entry {
  LogType type = LogType::standard;
  std::string subsystem;  // the program's bundle identifier, "com.corvane.…"
  std::string category;
  std::string line;
  std::string codeFile;
  std::string codeFunction;
  std::int64_t codeLine = 0;
};

// Where entries go. Implementations accept entries from any thread and never report a failure:
// logging must not fail visibly.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Entry& entry) = 0;
  // Writes the entries in their order; a sink may write them at once (one write to a file).
  virtual void writeBatch(std::span<const Entry> entries) {
    for (const auto& entry : entries) write(entry);
  }
  virtual void flush() {}
};

// The journald socket; the journal sink is used when it exists.
inline constexpr std::string_view journalSocketPath = "/run/systemd/journal/socket";

// Writes each entry to journald: MESSAGE (the line), PRIORITY, SYSLOG_IDENTIFIER (the program's
// short name), CORVANE_SUBSYSTEM, CORVANE_CATEGORY, CODE_FILE, CODE_LINE and CODE_FUNC.
std::shared_ptr<Sink> makeJournalSink();

// The size and count of the rotating log files.
struct Rotation {
  std::size_t maxFileSize = 5 * 1024 * 1024;
  std::size_t maxFiles = 3;
};

// Writes each entry as one line of the log file at `file` (see LogLine.h), rotating by size:
// app.log, app.1.log, app.2.log... The folders on the way are made 0700, the files 0600. If the
// file cannot be opened, the sink drops what it is given.
std::shared_ptr<Sink> makeFileSink(const std::filesystem::path& file, Rotation rotation = {});

// $XDG_STATE_HOME (else ~/.local/state) / <catalog> / "log": the folder of the file sinks. Each
// program picks its own file name in it (the app "app.log", the agent "agent.log"), so
// collection finds them side by side.
std::filesystem::path stateLogDirectory(std::string_view catalog);

// The file name the app's sink uses.
inline constexpr std::string_view appLogFileName = "app.log";

// The sink for this machine: journald when its socket exists, else the rotating file
// `stateLogDirectory(catalog) / fileName`. One sink is made per (catalog, file name) and kept for
// the life of the process, so every caller shares its file and its lock.
std::shared_ptr<Sink> systemSink(std::string_view catalog, std::string_view fileName = appLogFileName);

// The short name of the running program (the sender of its entries) and its command name, as
// the kernel shows it (the process of its entries).
const std::string& programName();
const std::string& processName();

}  // namespace platform::log
