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
  // Nothing of the road outlives a test: neither the programs it started nor an app the agent
  // started.
  void TearDown() override {
    road_.stopPrograms();
    EXPECT_EQ(road_.programsRunning(), std::vector<pid_t>());
  }

  bool appOwnsItsName() {
    std::string out;
    road_.run("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner",
                            "string:" + road_.configValue("XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS")},
              &out);
    return out.find("boolean true") != std::string::npos;
  }
  // The app as the user starts it. Such a launch (re)starts the agent, as the app's login item;
  // the road is ready once that agent answers on its port. An agent of the test's own would race
  // with the app's restart of it.
  void startApp() {
    road_.startApp([&] {
      std::this_thread::sleep_for(50ms);
      return appOwnsItsName();
    });
    road_.waitForAgent();
  }
  // The command lines of the processes running the app.
  std::vector<std::vector<std::string>> appCommandLines() const {
    std::vector<std::vector<std::string>> lines;
    for (pid_t pid : road_.programsRunning()) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) != road_.appProgram()) continue;
      const std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
      std::vector<std::string> words;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        words.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
      }
      lines.push_back(std::move(words));
    }
    return lines;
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

  // Long enough for the app's start under AddressSanitizer on a loaded machine (it has been seen
  // to take 12 s from the agent's launch to serving URL requests), short of the browser's limit.
  Road road_{CORVANE_APP_PROGRAM, {{"CORVANE_AGENT_REQUEST_TIMEOUT", "40"}}};
};

TEST_F(RealRoadTest, PageGetsTheCoresRedirect) {
  startApp();
  const fs::path screenshot = screens / "real-signin.png";
  fs::remove(screenshot);
  const PageResult result = road_.load(road_.serveDemoPage(), screenshot);
  ASSERT_EQ(result.exitStatus, 0) << logs();
  expectSignedRedirect(result);
  EXPECT_TRUE(pngHasContent(screenshot));
}

TEST_F(RealRoadTest, AgentStartsTheAppWhenItIsNotRunning) {
  road_.startAgent();
  ASSERT_TRUE(appCommandLines().empty());
  const PageResult result = road_.load(road_.serveDemoPage());
  ASSERT_EQ(result.exitStatus, 0) << logs();
  expectSignedRedirect(result);
  // Started hidden, and the URL came over the bus, never on the command line.
  const auto lines = appCommandLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (std::vector<std::string>{road_.appProgram().string(), "hidden"}));
}

TEST_F(RealRoadTest, MalformedRequestReachesThePageAsTheCoresError) {
  startApp();
  const std::string page = road_.serveDemoPage();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no-nonce", "missingToken"},
      {"bad-redirect", "invalidToken"},
  };
  for (const auto& [mode, name] : cases) {
    const PageResult result = road_.load(page + "?mode=" + mode);
    EXPECT_EQ(result.outcome, "error") << mode << "\n" << result.dom;
    EXPECT_NE(result.detail.find(name), std::string::npos) << mode << ": " << result.detail << "\n" << logs();
  }
}

TEST_F(RealRoadTest, PageOnAnotherSiteIsRefusedBeforeTheAgentOrTheAppLogsIt) {
  startApp();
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
