#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

// Every installer test runs with HOME in a fresh temporary folder, so nothing can reach the real
// user's Applications folder.
class TemporaryHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-installer-home-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    path = pattern;
    ::setenv("HOME", path.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!path.empty() && path != "/") std::filesystem::remove_all(path, ignored);
  }
  static inline std::string path;
};

inline ::testing::Environment* const temporaryHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

// Records every line written to the installer's log.
#include <mutex>
#include <vector>

#include "installer/InstallerLog.h"

class RecordingSink final : public platform::log::Sink {
 public:
  void write(const platform::log::Entry& entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<platform::log::Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& entry : entries()) out.push_back(entry.line);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::log::Entry> entries_;
};

// Installs a recording sink for the life of the fixture.
struct LogCapture {
  LogCapture() : sink(std::make_shared<RecordingSink>()) { installer::setLogSink(sink); }
  ~LogCapture() { installer::setLogSink(std::make_shared<RecordingSink>()); }
  std::shared_ptr<RecordingSink> sink;
};
