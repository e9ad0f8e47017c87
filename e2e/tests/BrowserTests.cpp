// Headless Chromium loads the demo page, the page asks the agent, and the agent asks the program
// at the bundle's `Corvane` path. Here that program is the agent tests' stand-in app (it answers
// every request with the redirect "https://idp.example/done"): these tests prove the page, the
// browser harness and the agent's gate together. Each test runs on a private session bus.

#include <gtest/gtest.h>

#include "Road.h"

namespace e2e::testing {
namespace {

using namespace std::chrono_literals;

const fs::path screens = CORVANE_E2E_SCREENS;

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
  ASSERT_EQ(result.exitStatus, 0) << result.dom;
  EXPECT_EQ(result.outcome, "redirect") << result.dom;
  EXPECT_EQ(result.detail, "https://idp.example/done");
  EXPECT_TRUE(pngHasContent(screenshot));

  // The app was handed the page's request URL, with the nonce the page made and showed.
  ASSERT_EQ(result.nonce.size(), 32u) << result.dom;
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
  ASSERT_EQ(result.exitStatus, 0) << result.dom;
  EXPECT_EQ(result.outcome, "fetch failed") << result.dom;
  EXPECT_NE(result.detail.find("Failed to fetch"), std::string::npos) << result.detail;
  road_.stopPrograms();
  // The log is complete (the agent has ended) and holds the server's start, but not the page.
  EXPECT_NE(road_.agentLog().find("Opening web server"), std::string::npos) << road_.agentLog();
  EXPECT_EQ(standInLog().find("request:"), std::string::npos) << standInLog();
  EXPECT_EQ(road_.agentLog().find("self-issue"), std::string::npos) << road_.agentLog();
}

}  // namespace
}  // namespace e2e::testing
