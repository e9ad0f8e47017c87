// A report service on 127.0.0.1 whose answer the test sets, a private outbox folder and a log
// collector, for the crash-report client's tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "TestServer.h"
#include "platform/crashreport/CrashReport.h"

namespace platform::crashreport::testing {

namespace fs = std::filesystem;

inline fs::path makeScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "crashreport-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

// The report service: answers POSTs to /api/42/store/ with the status the test sets.
class ReportService {
 public:
  ReportService() {
    server_.server().Post("/api/42/store/", [this](const httplib::Request& request, httplib::Response& response) {
      server_.record(request);
      response.status = status.load();
    });
  }
  std::string dsn() const { return "http://public-key@127.0.0.1:" + std::to_string(server_.port()) + "/42"; }
  // The event ids of the requests received, in order.
  std::vector<std::string> receivedIds() const {
    std::vector<std::string> ids;
    for (const auto& r : server_.received()) ids.push_back(nlohmann::json::parse(r.body).value("event_id", ""));
    return ids;
  }
  std::vector<http::testing::Received> received() const { return server_.received(); }

  std::atomic<int> status{200};

 private:
  http::testing::TestServer server_;
};

class LogCollector {
 public:
  LogSink sink() {
    return [this](Level, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The names in a folder with the given ending, sorted.
inline std::vector<std::string> filesEndingWith(const fs::path& folder, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    if (name.ends_with(suffix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline unsigned modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

}  // namespace platform::crashreport::testing
