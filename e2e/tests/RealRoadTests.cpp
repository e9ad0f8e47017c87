// The main road with every real piece: headless Chromium loads the demo page, the page asks the
// agent, the agent hands the request to the real app (or starts it), and the app signs with the
// local credential core over a store in the test's folder. The consent prompt and PAM are the
// app's scripted stand-ins (a test-hooks build, chosen by CORVANE_TEST_SCRIPT). Each test runs on
// a private session bus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "Road.h"

namespace e2e::testing {
namespace {

using namespace std::chrono_literals;

const fs::path screens = CORVANE_E2E_SCREENS;

class RealRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(screens);
    // Inherited by the app, also when the agent starts it.
    ::setenv("CORVANE_TEST_SCRIPT", "prompt=allow,pam=accept", 1);
    std::string out;
    ASSERT_EQ(road_.run(NEXALCTL, {"--store", road_.storePath().string(), "register",
                                   road_.scheme() + "://register?token=road1&handle=demo&name=Demo"},
                        &out),
              0)
        << out;
  }

  bool appOwnsItsName() {
    std::string out;
    road_.run("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner",
                            "string:" + road_.configValue("XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS")},
              &out);
    return out.find("boolean true") != std::string::npos;
  }
  void startApp() {
    road_.startApp([&] {
      std::this_thread::sleep_for(50ms);
      return appOwnsItsName();
    });
  }
  bool appRunning() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      std::error_code linkError;
      if (fs::read_symlink(entry.path() / "exe", linkError) == road_.appProgram()) return true;
    }
    return false;
  }
  std::string logs() const { return "app.log:\n" + road_.appLog() + "\nagent.log:\n" + road_.agentLog(); }
  // The redirect is the page's redirect_uri with the profile and a valid assertion for the nonce.
  void expectSignedRedirect(const PageResult& result) {
    EXPECT_EQ(result.outcome, "redirect") << result.dom << "\n" << logs();
    EXPECT_TRUE(result.detail.starts_with("https://demo.corvane.example/signed-in?from=road&handle=demo&assertion="))
        << result.detail;
    std::string verdict;
    road_.run(NEXALCTL, {"--store", road_.storePath().string(), "verify", result.detail, "--nonce", result.nonce},
              &verdict);
    EXPECT_EQ(verdict, "valid\n");
  }

  Road road_{CORVANE_APP_PROGRAM, {{"CORVANE_AGENT_REQUEST_TIMEOUT", "20"}}};
};

TEST_F(RealRoadTest, PageGetsTheCoresRedirect) {
  startApp();
  road_.startAgent();
  const fs::path screenshot = screens / "real-signin.png";
  fs::remove(screenshot);
  const PageResult result = road_.load(road_.serveDemoPage(), screenshot);
  ASSERT_EQ(result.exitStatus, 0) << logs();
  expectSignedRedirect(result);
  EXPECT_TRUE(pngHasContent(screenshot));
}

TEST_F(RealRoadTest, AgentStartsTheAppWhenItIsNotRunning) {
  road_.startAgent();
  ASSERT_FALSE(appRunning());
  const PageResult result = road_.load(road_.serveDemoPage());
  ASSERT_EQ(result.exitStatus, 0) << logs();
  expectSignedRedirect(result);
  EXPECT_TRUE(appRunning());
}

TEST_F(RealRoadTest, MalformedRequestReachesThePageAsTheCoresError) {
  startApp();
  road_.startAgent();
  const std::string page = road_.serveDemoPage();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no-nonce", "missingToken"},
      {"bad-redirect", "invalidToken"},
  };
  for (const auto& [mode, name] : cases) {
    const PageResult result = road_.load(page + "?mode=" + mode);
    EXPECT_EQ(result.outcome, "error") << mode << "\n" << result.dom;
    EXPECT_NE(result.detail.find(name), std::string::npos) << mode << ": " << result.detail;
  }
}

TEST_F(RealRoadTest, PageOnAnotherSiteIsRefusedBeforeTheAgentOrTheAppLogsIt) {
  startApp();
  road_.startAgent();
  const PageResult result = road_.load(road_.serveDemoPage(/*allowedOrigin=*/false));
  ASSERT_EQ(result.exitStatus, 0) << logs();
  EXPECT_EQ(result.outcome, "fetch failed") << result.dom;
  ASSERT_FALSE(result.nonce.empty());
  road_.stopPrograms();
  EXPECT_NE(road_.agentLog().find("Opening web server"), std::string::npos) << road_.agentLog();
  for (const std::string& log : {road_.appLog(), road_.agentLog()}) {
    EXPECT_EQ(log.find("self-issue"), std::string::npos) << log;
    EXPECT_EQ(log.find(result.nonce), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace e2e::testing
