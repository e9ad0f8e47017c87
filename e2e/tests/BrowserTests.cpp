// Headless Chromium loads the demo page, the page asks the agent, and the agent asks the program
// at the bundle's `Corvane` path. Here that program is the agent tests' stand-in app (it answers
// every request with the redirect "https://idp.example/done"): these tests prove the page, the
// browser harness and the agent's gate together. Each test runs on a private session bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "Road.h"

namespace e2e::testing {
namespace {

using namespace std::chrono_literals;

const fs::path screens = CORVANE_E2E_SCREENS;
const fs::path fixtures = CORVANE_E2E_FIXTURES;

// The processes whose command line names `text` (a browser's profile folder, say).
std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = readFile(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// A stand-in browser first on the PATH while it lives.
class BrowserOnPath {
 public:
  explicit BrowserOnPath(const fs::path& folder) : saved_(std::getenv("PATH")) {
    ::setenv("PATH", (folder.string() + ":" + saved_).c_str(), 1);
  }
  ~BrowserOnPath() { ::setenv("PATH", saved_.c_str(), 1); }
  BrowserOnPath(const BrowserOnPath&) = delete;
  BrowserOnPath& operator=(const BrowserOnPath&) = delete;

 private:
  std::string saved_;
};

class StandInRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(screens);
    road_.startApp([&] { return standInLog().find("ready") != std::string::npos; });
    road_.startAgent();
  }
  std::string standInLog() const { return readFile(road_.logFolder() / "fake-app.log"); }

  Road road_{CORVANE_FAKE_APP_PROGRAM, {{"CORVANE_AGENT_REQUEST_TIMEOUT", "20"}}};
};

TEST_F(StandInRoadTest, PageOnTheAllowedSiteGetsTheRedirect) {
  const std::string page = road_.serveDemoPage();
  const fs::path screenshot = screens / "stand-in-signin.png";
  fs::remove(screenshot);
  const PageResult result = road_.load(page, screenshot);
  ASSERT_TRUE(result.reported) << result.summary();
  EXPECT_EQ(result.outcome, "redirect") << result.summary();
  EXPECT_EQ(result.detail, "https://idp.example/done");
  EXPECT_TRUE(pngHasContent(screenshot));

  // The app was handed the page's request URL, with the nonce the page made and showed.
  ASSERT_EQ(result.nonce.size(), 32u) << result.summary();
  EXPECT_NE(standInLog().find(road_.agentBase() + "/self-issue?nonce=" + result.nonce +
                              "&redirect_uri=https%3A%2F%2Fdemo.corvane.example%2Fsigned-in%3Ffrom%3Droad localhost"),
            std::string::npos)
      << standInLog();

  // Every load makes a fresh nonce.
  const PageResult again = road_.load(page);
  EXPECT_EQ(again.outcome, "redirect");
  EXPECT_NE(again.nonce, result.nonce);
}

TEST_F(StandInRoadTest, PageOnAnotherSiteSeesTheFetchFailAndNothingReachesTheApp) {
  const std::string page = road_.serveDemoPage(/*allowedOrigin=*/false);
  const PageResult result = road_.load(page);
  ASSERT_TRUE(result.reported) << result.summary();
  EXPECT_EQ(result.outcome, "fetch failed") << result.summary();
  EXPECT_NE(result.detail.find("Failed to fetch"), std::string::npos) << result.detail;
  road_.stopPrograms();
  // The log is complete (the agent has ended) and holds the server's start, but not the page.
  EXPECT_NE(road_.agentLog().find("Opening web server"), std::string::npos) << road_.agentLog();
  EXPECT_EQ(standInLog().find("request:"), std::string::npos) << standInLog();
  EXPECT_EQ(road_.agentLog().find("self-issue"), std::string::npos) << road_.agentLog();
}

// A browser that outlives its page is ended by its group once the page has reported; one that
// never loads the page is given up on within the wait's bound, with the reason. Neither leaves a
// process behind.
TEST_F(StandInRoadTest, TheOutcomeIsThePagesReportWhateverTheBrowserDoesAfter) {
  const std::string page = road_.serveDemoPage();
  {
    const BrowserOnPath hanging(fixtures / "hanging-browser");
    const fs::path screenshot = screens / "stand-in-hanging-browser.png";
    const PageResult result = road_.load(page, screenshot);
    ASSERT_TRUE(result.reported) << result.summary();
    EXPECT_EQ(result.outcome, "redirect");
    EXPECT_EQ(result.detail, "https://idp.example/done");
    EXPECT_TRUE(pngHasContent(screenshot));
  }
  {
    const BrowserOnPath idle(fixtures / "idle-browser");
    const auto started = std::chrono::steady_clock::now();
    const PageResult result = loadPage(road_.pageServer(page), page, road_.root() / "idle-browser", {},
                                       [&] { return road_.agentLog(); }, 5s);
    EXPECT_FALSE(result.reported);
    EXPECT_EQ(result.failure, "the browser never fetched the page");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
  EXPECT_EQ(processesNaming(road_.root().string() + "/browser-"), std::vector<pid_t>());
  EXPECT_EQ(processesNaming(road_.root().string() + "/idle-browser"), std::vector<pid_t>());
}

}  // namespace
}  // namespace e2e::testing
