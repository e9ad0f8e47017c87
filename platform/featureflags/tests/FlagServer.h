// A flag service on 127.0.0.1 for the client's tests: it serves one data file, whose bytes,
// status and ETag the test changes at will, and records every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "TestServer.h"

namespace platform::featureflags::testing {

inline std::string dataFile(int revision, const std::string& features, const std::string& events = R"(["tapped"])") {
  return R"({"version":1,"revision":)" + std::to_string(revision) + R"(,"events":)" + events +
         R"(,"features":{)" + features + "}}";
}

// One feature on for everyone, with a variable.
inline std::string onFeature(const std::string& key, const std::string& variables = R"({"v":1})") {
  return "\"" + key + R"(":{"enabled":true,"rolloutPercent":100,"variables":)" + variables + "}";
}

class FlagServer {
 public:
  FlagServer() {
    server_.server().Get(R"(/datafiles/(.*)\.json)", [this](const httplib::Request& request, httplib::Response& response) {
      server_.record(request);
      std::unique_lock lock(mutex_);
      // A held server answers only once the test releases it.
      released_.wait(lock, [this] { return !held_; });
      if (!etag_.empty() && request.get_header_value("If-None-Match") == etag_) {
        response.status = 304;
        return;
      }
      response.status = status_;
      if (status_ >= 300 && status_ < 400) response.set_header("Location", "/elsewhere");
      if (!etag_.empty()) response.set_header("ETag", etag_);
      response.set_content(body_, "application/json");
    });
    server_.server().Post("/events", [this](const httplib::Request& request, httplib::Response& response) {
      server_.record(request);
      response.status = 204;
    });
  }
  ~FlagServer() { release(); }

  void serve(std::string body, int status = 200, std::string etag = {}) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    status_ = status;
    etag_ = std::move(etag);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }

  std::string base() const { return server_.url(""); }
  std::vector<http::testing::Received> received() const { return server_.received(); }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : server_.received()) n += r.method == method ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::string body_;
  int status_ = 200;
  std::string etag_;
  // Last, so it goes first: its threads stop, a released answer included, while the state they
  // read is still there.
  http::testing::TestServer server_;
};

// Waits (up to five seconds) until `condition` holds.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace platform::featureflags::testing
