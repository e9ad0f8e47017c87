// The main road for tests: a copy of the app bundle in a temporary folder (the agent inside it,
// the app at its `Corvane` path: the real app or a stand-in), both Info.plist files written with
// free ports and the demo page's origin as the allowed site, private XDG folders, the demo page
// server, and headless Chromium loading the page.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/DemoPage.h"

namespace agent::testing {
struct HeldPort;
}

namespace e2e::testing {

namespace fs = std::filesystem;

std::string readFile(const fs::path& file);
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// What a page load came to. The page reports what it showed to the server it came from; the
// browser is ended once the report is in (a browser may stall after its work is done).
struct PageResult {
  int load = 0;           // the load's number at its page server
  bool reported = false;  // the page reported what it showed
  // Without a report: where the page's answer stopped, as the records show (`whereTheAnswerStopped`).
  std::string failure;
  std::string outcome;    // #outcome's text
  std::string detail;     // #detail's text
  std::string nonce;      // #nonce's text
  // The report, or why there was none: for a failed assertion's message.
  std::string summary() const;
};

// Where a page's answer stopped when the page reported nothing: the first of these that the
// records show. `agentRecords` are the agent's log lines since the page was loaded.
std::string whereTheAnswerStopped(bool browserEnded, bool pageFetched, const std::string& agentRecords);

// Loads `url` (a page of `server`) in headless Chromium, with a profile folder of its own, and
// waits at most `limit` for that load's report, then ends the browser by its process group. With
// `screenshot`, a browser run of its own then saves a PNG of the page as it showed (`/shown/<load>`);
// a picture that cannot be taken is only noted in the browser's output. `agentLog` reads the
// agent's log, to tell where the answer stopped when nothing is reported.
PageResult loadPage(const DemoPageServer& server, const std::string& url, const fs::path& profileFolder,
                    const fs::path& screenshot = {}, const std::function<std::string()>& agentLog = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(90));

// Whether a PNG has pixels of more than one colour.
bool pngHasContent(const fs::path& png);

class Road {
 public:
  // `appProgram` is copied to the bundle's `Corvane` path; `extraConfig` is added to both
  // dictionaries (e.g. the agent's request time-out).
  Road(const fs::path& appProgram, std::map<std::string, std::string> extraConfig = {});
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  fs::path root() const { return root_; }
  fs::path appProgram() const;
  fs::path agentProgram() const;
  fs::path logFolder() const;
  std::string appLog() const;
  std::string agentLog() const;
  std::string configValue(const std::string& key) const;
  // The request URL grammar's scheme of this copy.
  std::string scheme() const { return configValue("XCCONFIG_URL_SCHEME"); }
  // The store the app's core uses.
  fs::path storePath() const;

  std::uint16_t agentPort() const { return agentPort_; }
  std::string pageOrigin() const { return "http://127.0.0.1:" + std::to_string(pagePort_); }
  std::string agentBase() const { return "http://127.0.0.1:" + std::to_string(agentPort_); }

  // Starts a program of ours; its pid, or -1.
  pid_t start(const fs::path& program, std::vector<std::string> arguments = {},
              const std::map<std::string, std::string>& environment = {});
  // Waits for a process of ours to end: its exit status, or -1 (killed at the limit, or signalled).
  int wait(pid_t pid, std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after a few seconds.
  void stop(pid_t pid);
  // Stops every program of the road (also an app the agent started), so that their log files
  // are complete.
  void stopPrograms();
  // The processes running a program of the road's bundle copy (ours or started by the agent).
  std::vector<pid_t> programsRunning() const;
  // Runs a program to its end, its standard output in `output`.
  int run(const fs::path& program, std::vector<std::string> arguments, std::string* output = nullptr);

  // The agent, once it answers on its port.
  void startAgent();
  // Waits for an agent (ours, or one the app started) to answer on its port.
  void waitForAgent();
  // The app, once `ready` holds.
  void startApp(const std::function<bool()>& ready, const std::map<std::string, std::string>& environment = {});

  // The demo page on the allowed origin, or on another one when `allowedOrigin` is false.
  std::string serveDemoPage(bool allowedOrigin = true, const std::string& handle = {},
                            const std::string& redirectUri = "https://demo.corvane.example/signed-in?from=road");

  // The server of a page this road serves.
  const DemoPageServer& pageServer(const std::string& url) const;
  // Loads a page this road serves (`serveDemoPage`'s URL, with a query or not).
  PageResult load(const std::string& url, const fs::path& screenshot = {});

 private:
  fs::path root_;
  // True when a process running this road's agent program listens on the road's port.
  bool ownAgentListens() const;

  std::uint16_t agentPort_ = 0;
  std::uint16_t pagePort_ = 0;
  // The allowed origin's port, held from the choice (the app's configuration names it) until its
  // page server binds it: no other test's server can be given it meanwhile.
  std::unique_ptr<agent::testing::HeldPort> heldPagePort_;
  std::map<std::string, std::string> config_;
  std::vector<pid_t> running_;
  std::vector<std::unique_ptr<DemoPageServer>> pages_;
  int loads_ = 0;
};

}  // namespace e2e::testing
