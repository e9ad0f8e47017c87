#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include "platform/log/Log.h"
#include "platform/log/Reader.h"

namespace platform::log {

namespace {

std::string readComm() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

class JournalSink final : public Sink {
 public:
  void write(const Entry& entry) override {
    // The location fields are ours, not this file's: the caller's file, function and line.
    std::string file = fmt::format("CODE_FILE={}", entry.codeFile);
    std::string line = fmt::format("CODE_LINE={}", entry.codeLine);
    sd_journal_send_with_location(file.c_str(), line.c_str(), entry.codeFunction.c_str(),
                                  "MESSAGE=%s", entry.line.c_str(),
                                  "PRIORITY=%d", journalPriority(entry.type),
                                  "SYSLOG_IDENTIFIER=%s", programName().c_str(),
                                  "CORVANE_SUBSYSTEM=%s", entry.subsystem.c_str(),
                                  "CORVANE_CATEGORY=%s", entry.category.c_str(),
                                  "CORVANE_TYPE=%u", static_cast<unsigned>(entry.type),
                                  nullptr);
  }
};

class FileSink final : public Sink {
 public:
  FileSink(const std::filesystem::path& file, Rotation rotation) {
    std::error_code error;
    makePrivateFolders(file.parent_path());
    spdlog::file_event_handlers handlers;
    // spdlog opens files with the process's umask; our logs are for the user alone.
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) { ::fchmod(::fileno(stream), 0600); };
    try {
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), rotation.maxFileSize,
                                                                         rotation.maxFiles, false, handlers);
      logger_ = std::make_shared<spdlog::logger>("corvane", std::move(sink));
      logger_->set_pattern("%v");
      logger_->set_level(spdlog::level::trace);
      // Every line reaches the file at once: a program ended by a signal loses none, and a
      // reader (a person, a test) sees the log as it is.
      logger_->flush_on(spdlog::level::trace);
    } catch (const std::exception&) {
      logger_.reset();  // an unwritable place: entries are dropped, logging never fails visibly
    }
  }

  void write(const Entry& entry) override { writeBatch(std::span(&entry, 1)); }

  // The entries as one message of several lines: one write to the file for all of them.
  void writeBatch(std::span<const Entry> entries) override {
    if (!logger_ || entries.empty()) return;
    thread_local std::string lines;
    lines.clear();
    for (const auto& entry : entries) {
      if (!lines.empty()) lines += '\n';
      appendLogLine(lines, std::chrono::system_clock::now(), entry.type, programName(), entry.subsystem, processName(),
                    entry.category, entry.line);
    }
    try {
      logger_->log(spdlog::level::info, spdlog::string_view_t(lines.data(), lines.size()));
    } catch (const std::exception&) {
    }
  }

  void flush() override {
    if (logger_) logger_->flush();
  }

 private:
  static void makePrivateFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    std::error_code error;
    if (std::filesystem::exists(folder, error)) return;
    makePrivateFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  }

  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

int journalPriority(LogType type) {
  switch (type) {
    case LogType::standard: return 5;
    case LogType::info: return 6;
    case LogType::debug: return 7;
    case LogType::error: return 3;
    case LogType::fault: return 2;
  }
  return 5;
}

// The names below, and the table of sinks, are never destroyed: a log queue's writer thread
// writes lines while the program exits, after the destructors of statics made later than its
// exit hook (such as a name first asked for on that thread) would have run.
const std::string& programName() {
  static const std::string* const name = [] {
    const char* shortName = ::program_invocation_short_name;
    return new std::string(shortName ? shortName : "");
  }();
  return *name;
}

const std::string& processName() {
  static const std::string* const name = new std::string(readComm());
  return *name;
}

std::shared_ptr<Sink> makeJournalSink() { return std::make_shared<JournalSink>(); }

std::shared_ptr<Sink> makeFileSink(const std::filesystem::path& file, Rotation rotation) {
  return std::make_shared<FileSink>(file, rotation);
}

std::filesystem::path stateLogDirectory(std::string_view catalog) {
  std::filesystem::path base;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "/") / ".local" / "state";
  }
  return base / std::string(catalog) / "log";
}

std::shared_ptr<Sink> systemSink(std::string_view catalog, std::string_view fileName) {
  static std::mutex mutex;
  static auto* const sinks = new std::map<std::pair<std::string, std::string>, std::shared_ptr<Sink>>();
  std::lock_guard lock(mutex);
  auto& sink = (*sinks)[{std::string(catalog), std::string(fileName)}];
  if (!sink) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::path(journalSocketPath), error)) {
      sink = makeJournalSink();
    } else {
      sink = makeFileSink(stateLogDirectory(catalog) / std::string(fileName));
    }
  }
  return sink;
}

}  // namespace platform::log
