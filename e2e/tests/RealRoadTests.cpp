// The main road with every real piece: headless Chromium loads the demo page, the page asks the
// agent, the agent hands the request to the real app (or starts it), and the app signs with the
// local credential core over a store in the test's folder. The consent prompt and PAM are the
// app's scripted stand-ins (a test-hooks build, chosen by CORVANE_TEST_SCRIPT). Each test runs on
// a private session bus.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "PrivateBus.h"
#include "Road.h"
#include "TestServer.h"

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
    ASSERT_EQ(road_.run(NEXALCTL, {"--store", road_.storePath().string(), "--yes", "register",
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
  void expectSignedRedirect(const PageResult& result, const std::string& handle = "demo") {
    EXPECT_EQ(result.outcome, "redirect") << result.summary() << "\n" << logs();
    EXPECT_TRUE(
        result.detail.starts_with("https://demo.corvane.example/signed-in?from=road&handle=" + handle + "&assertion="))
        << result.detail;
    std::string verdict;
    road_.run(NEXALCTL, {"--store", road_.storePath().string(), "verify", "--nonce", result.nonce, "--", result.detail},
              &verdict);
    EXPECT_EQ(verdict, "valid\n");
  }

  // Long enough for the app's start under AddressSanitizer on a loaded machine (it has been seen
  // to take 12 s from the agent's launch to serving URL requests), short of the browser's limit.
  // The trust tests' app reads its flags from a stand-in of the flag service that turns
  // `trusted_authentication` on.
  // The pages of the stopped-waiting test wait a few seconds only.
  static std::map<std::string, std::string> roadConfig() {
    const std::string_view suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    std::map<std::string, std::string> config{
        {"CORVANE_AGENT_REQUEST_TIMEOUT", suite == "StoppedPageRoadTest" ? std::to_string(pageWait.count()) : "40"}};
    if (suite == "TrustedRoadTest" || suite == "StoppedPageRoadTest") {
      config["CORVANE_FEATURE_FLAGS_URL"] = flagService().url("");
      config["XCCONFIG_OPTIMIZELY_SDK_KEY"] = "road-key";
    }
    return config;
  }
  static platform::http::testing::TestServer& flagService() {
    static auto* server = [] {
      auto* made = new platform::http::testing::TestServer();
      made->server().Get("/datafiles/road-key.json", [made](const httplib::Request& request, httplib::Response& response) {
        made->record(request);
        response.set_content(
            R"({"version":1,"revision":1,"events":[],"features":{"trusted_authentication":)"
            R"({"enabled":true,"rolloutPercent":100,"variables":{}}}})",
            "application/json");
      });
      return made;
    }();
    return *server;
  }

  static constexpr std::chrono::seconds pageWait{8};
  Road road_{CORVANE_APP_PROGRAM, roadConfig()};
};

// The real app with `trusted_authentication` on: trust reaches only requests the agent brings,
// and only for the profile's own site. The person declines every prompt.
class TrustedRoadTest : public RealRoadTest {
 protected:
  virtual std::string script() const { return "prompt=deny,pam=accept"; }
  void SetUp() override {
    RealRoadTest::SetUp();
    ::setenv("CORVANE_TEST_SCRIPT", script().c_str(), 1);
    std::string out;
    ASSERT_EQ(road_.run(NEXALCTL, {"--store", road_.storePath().string(), "--yes", "register",
                                   road_.scheme() + "://register?token=road6&handle=site&login_uri=https://login.corvane.example/"},
                        &out),
              0)
        << out;
    startApp();
    ASSERT_TRUE(waitFor([&] { return road_.appLog().find("flagsUpdatedAndProcessed") != std::string::npos; }, 30s))
        << logs();
  }
};

// One page server holds the allowed origin, so each page of its own test.
TEST_F(TrustedRoadTest, TheProfilesOwnSiteSignsWithoutThePrompt) {
  expectSignedRedirect(road_.load(road_.serveDemoPage(true, "site")), "site");
  EXPECT_EQ(road_.appLog().find("sign-in declined"), std::string::npos) << logs();
}

// The same profile for a page that sends the assertion elsewhere: the prompt, declined.
TEST_F(TrustedRoadTest, AForeignRedirectShowsThePrompt) {
  const PageResult foreign = road_.load(road_.serveDemoPage(true, "site", "https://evil.example/cb"));
  EXPECT_EQ(foreign.outcome, "error") << foreign.summary() << "\n" << logs();
  EXPECT_NE(foreign.detail.find("userCanceled"), std::string::npos) << foreign.detail;
  EXPECT_EQ(foreign.detail.find("evil.example/cb?handle"), std::string::npos) << foreign.detail;
}

TEST_F(TrustedRoadTest, ASecondStartCannotClaimTheAgentsTrust) {
  const std::string url = "http://127.0.0.1:" + std::to_string(road_.agentPort()) +
                          "/self-issue?nonce=n2&handle=site&redirect_uri=https%3A%2F%2Flogin.corvane.example%2Fcb";
  ASSERT_EQ(road_.run(road_.appProgram(), {"url", url, "localhost"}), 0);
  ASSERT_TRUE(waitFor([&] { return road_.appLog().find("sign-in declined for site") != std::string::npos; }, 60s))
      << logs();
  EXPECT_EQ(road_.appLog().find("signed in with site"), std::string::npos) << logs();
}

// The same road, with pages that wait a few seconds and a person who answers the prompt and local
// authentication only when the test says (the test hooks' control file), so that a page's time
// runs out while the app still works for it. The stored default profile is "site"; the pages
// sign in with "demo".
class StoppedPageRoadTest : public TrustedRoadTest {
 protected:
  std::string script() const override {
    return "prompt=hold,pam=hold,control=" + control().string() + ",events=" + events().string() +
           ",toasts=" + toasts().string();
  }
  void SetUp() override {
    const fs::path defaults = road_.root() / "config" / road_.configValue("XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS");
    fs::create_directories(defaults);
    std::ofstream(defaults / "defaults.json") << R"({"profileHandle":"site"})";
    TrustedRoadTest::SetUp();
  }

  fs::path control() const { return road_.root() / "control.txt"; }
  fs::path events() const { return road_.root() / "events.txt"; }
  fs::path toasts() const { return road_.root() / "toasts.txt"; }
  void tell(const std::string& line) { std::ofstream(control(), std::ios::app) << line << "\n"; }
  static std::size_t occurrences(const std::string& all, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  std::size_t seen(const fs::path& file, const std::string& text) const { return occurrences(readFile(file), text); }
  std::string storedDefault() const {
    const std::string text = readFile(road_.root() / "config" /
                                      road_.configValue("XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS") / "defaults.json");
    const auto at = text.find("\"profileHandle\"");
    if (at == std::string::npos) return {};
    const auto open = text.find('"', text.find(':', at) + 1);
    return text.substr(open + 1, text.find('"', open + 1) - open - 1);
  }

  // A page's request to the agent, as the demo page sends it (from the allowed origin), on a
  // thread of its own; `answer` gets the agent's body.
  std::thread ask(const std::string& nonce, std::string& answer) {
    const std::string path = "/self-issue?nonce=" + nonce +
                             "&redirect_uri=https%3A%2F%2Fdemo.corvane.example%2Fsigned-in%3Ffrom%3Droad&handle=demo";
    return std::thread([this, path, &answer] {
      httplib::Client client("127.0.0.1", road_.agentPort());
      client.set_read_timeout(pageWait + 60s);
      const auto result = client.Get(path.c_str(), {{"Origin", road_.pageOrigin()}});
      answer = result ? result->body : "no answer: " + httplib::to_string(result.error());
    });
  }
};

// Where the page's time runs out: at the prompt (it closes as a decline), in local
// authentication (the person answers after the page has gone), and for a URL asked twice (the
// first page's time-out, after the newer page replaced it, ends nothing: the person agrees and
// the newer page gets the redirect).
TEST_F(StoppedPageRoadTest, APageThatStopsWaitingIsNotReportedAsSigned) {
  const std::string timedOut = R"({"error":"Request timed out."})";
  const std::string stoppedToast = "The page stopped waiting for this sign-in. Start it again from the page.";
  const auto waitForLine = [&](const fs::path& file, const std::string& text, std::size_t count) {
    return waitFor([&] { return seen(file, text) >= count; }, 60s);
  };
  ASSERT_EQ(storedDefault(), "site");
  enum class HeldAt { prompt, localAuthentication };
  std::size_t prompts = 0;
  std::size_t stopped = 0;
  for (const HeldAt where : {HeldAt::prompt, HeldAt::localAuthentication}) {
    const bool atPrompt = where == HeldAt::prompt;
    SCOPED_TRACE(atPrompt ? "held at the prompt" : "held at local authentication");
    std::string answer;
    std::thread page = ask(atPrompt ? "held-prompt" : "held-pam", answer);
    ASSERT_TRUE(waitForLine(events(), "prompt shown", ++prompts)) << logs();
    if (!atPrompt) {
      tell("prompt allow");
      ASSERT_TRUE(waitForLine(events(), "pam waiting", 1)) << logs();
    }
    page.join();
    EXPECT_EQ(answer, timedOut) << logs();
    // The agent has told the app.
    ++stopped;
    ASSERT_TRUE(waitFor([&] {
      return occurrences(road_.appLog(), "The page stopped waiting for the request being handled") >= stopped;
    }, 30s)) << logs();
    if (atPrompt) {
      EXPECT_TRUE(waitForLine(events(), "prompt closed", prompts)) << readFile(events()) << "\n" << logs();
    } else {
      tell("pam accept");  // the person confirms after the page has gone
    }
    EXPECT_TRUE(waitForLine(toasts(), stoppedToast, stopped)) << readFile(toasts()) << "\n" << logs();
    EXPECT_EQ(seen(toasts(), "Signed in."), 0u) << readFile(toasts());
    EXPECT_EQ(storedDefault(), "site");
  }

  // The same URL asked twice while the prompt is up: the first page is answered at once, and its
  // time-out, which runs out while the newer page still waits, ends nothing.
  std::string olderAnswer, newerAnswer;
  const auto asked = std::chrono::steady_clock::now();
  std::thread older = ask("asked-twice", olderAnswer);
  ASSERT_TRUE(waitForLine(events(), "prompt shown", ++prompts)) << logs();
  std::this_thread::sleep_until(asked + 4s);
  std::thread newer = ask("asked-twice", newerAnswer);
  older.join();
  EXPECT_EQ(olderAnswer, R"({"error":"Replaced by a newer request for the same URL."})");
  std::this_thread::sleep_until(asked + pageWait + 1s);  // the older page's time is over
  tell("prompt allow");
  ASSERT_TRUE(waitForLine(events(), "pam waiting", 2)) << logs();  // the password is asked for
  tell("pam accept");
  newer.join();
  EXPECT_NE(newerAnswer.find(R"({"redirect":"https://demo.corvane.example/signed-in?from=road&handle=demo&assertion=)"),
            std::string::npos)
      << newerAnswer << "\n" << logs();
  EXPECT_TRUE(waitForLine(toasts(), "Signed in.", 1)) << readFile(toasts()) << "\n" << logs();
  EXPECT_EQ(seen(toasts(), stoppedToast), stopped);
}

// The agent ends while a page waits at the prompt or in local authentication: by its stop, or
// killed so that it tells nobody. Either way the app drops that page's flow: the prompt closes as
// a decline, and a check past it ends without a sign-in. The person answers late, after the agent
// has gone; the agent is started again for each repetition.
TEST_F(StoppedPageRoadTest, AnAgentThatEndsEndsTheFlowsOfItsPages) {
  const std::string stoppedToast = "The page stopped waiting for this sign-in. Start it again from the page.";
  const std::string handledLine = "The page stopped waiting for the request being handled";
  const auto waitForLine = [&](const fs::path& file, const std::string& text, std::size_t count) {
    return waitFor([&] { return seen(file, text) >= count; }, 60s);
  };
  const auto agents = [&] {
    std::error_code error;
    const fs::path program = fs::weakly_canonical(road_.agentProgram(), error);
    std::vector<pid_t> found;
    for (pid_t pid : road_.programsRunning()) {
      std::error_code linkError;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", linkError) == program) found.push_back(pid);
    }
    return found;
  };
  struct Row {
    std::string name;
    int signal;
    bool atPrompt;
  };
  const std::vector<Row> rows = {
      {"SIGTERM with the prompt held", SIGTERM, true},
      {"SIGKILL with the prompt held", SIGKILL, true},
      {"SIGKILL with local authentication held", SIGKILL, false},
  };
  constexpr int repetitions = 5;
  std::size_t prompts = 0;
  std::size_t checks = 0;
  std::size_t stopped = 0;
  for (const Row& row : rows) {
    for (int repetition = 1; repetition <= repetitions; ++repetition) {
      SCOPED_TRACE(row.name + ", repetition " + std::to_string(repetition));
      std::string answer;
      std::thread page = ask("agent-end-" + std::to_string(stopped), answer);
      ASSERT_TRUE(waitForLine(events(), "prompt shown", ++prompts)) << logs();
      if (!row.atPrompt) {
        tell("prompt allow");
        ASSERT_TRUE(waitForLine(events(), "pam waiting", ++checks)) << logs();
      }
      const auto running = agents();
      ASSERT_EQ(running.size(), 1u) << logs();
      ::kill(running.front(), row.signal);
      page.join();
      ASSERT_TRUE(waitFor([&] { return agents().empty(); }, 10s)) << logs();
      if (row.signal == SIGTERM) {
        EXPECT_EQ(answer, R"({"error":"The agent is shutting down."})") << logs();
      } else {
        EXPECT_TRUE(answer.starts_with("no answer: ")) << answer;
      }
      // The app learns of the end by itself; the person then answers what is still on screen.
      ++stopped;
      EXPECT_TRUE(waitFor([&] { return occurrences(road_.appLog(), handledLine) >= stopped; }, 30s)) << logs();
      tell("prompt allow");
      tell("pam accept");
      EXPECT_TRUE(waitForLine(toasts(), stoppedToast, stopped)) << readFile(toasts()) << "\n" << logs();
      if (row.atPrompt) {
        EXPECT_TRUE(waitForLine(events(), "prompt closed", prompts)) << readFile(events()) << "\n" << logs();
      }
      EXPECT_EQ(seen(toasts(), "Signed in."), 0u) << readFile(toasts());
      EXPECT_EQ(storedDefault(), "site");
      EXPECT_EQ(road_.appLog().find("signed in with"), std::string::npos) << logs();
      if (HasFailure()) return;
      road_.startAgent();
    }
  }
}

// The app and its agent belong to their session: when the session's bus ends, each ends through
// its own quit (the agent's log shows its server's stop), and nothing of theirs is left running to
// hold the ports of a later session.
TEST(RealSessionTest, TheAppAndItsAgentEndWithTheirSessionBus) {
  Road road(CORVANE_APP_PROGRAM, {{"CORVANE_AGENT_REQUEST_TIMEOUT", "40"}});
  agent::testing::PrivateBus bus(road.root());
  ASSERT_TRUE(bus.ok());
  const auto appOwnsItsName = [&] {
    std::this_thread::sleep_for(50ms);
    std::string out;
    road.run("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.NameHasOwner",
                           "string:" + road.configValue("XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS")},
             &out);
    return out.find("boolean true") != std::string::npos;
  };
  // As the user starts it: the app (re)starts its agent, its login item.
  const pid_t app = road.start(road.appProgram());
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitFor(appOwnsItsName, 30s));
  road.waitForAgent();
  ASSERT_EQ(road.programsRunning().size(), 2u);

  bus.end();
  const auto logs = [&] { return "app.log:\n" + road.appLog() + "\nagent.log:\n" + road.agentLog(); };
  EXPECT_EQ(road.wait(app, 10s), 0) << logs();
  // The agent is not the test's child: it is looked for by its program.
  EXPECT_TRUE(waitFor([&] { return road.programsRunning().empty(); }, 10s)) << logs();
  const std::string agentLog = road.agentLog();
  const auto ended = agentLog.find("The session bus has ended: the agent ends.");
  ASSERT_NE(ended, std::string::npos) << logs();
  EXPECT_NE(agentLog.find("server(stop)", ended), std::string::npos) << logs();
  EXPECT_NE(road.appLog().find("The session bus has ended: the app quits."), std::string::npos) << logs();
}

TEST_F(RealRoadTest, PageGetsTheCoresRedirect) {
  startApp();
  const fs::path screenshot = screens / "real-signin.png";
  fs::remove(screenshot);
  const PageResult result = road_.load(road_.serveDemoPage(), screenshot);
  ASSERT_TRUE(result.reported) << result.summary() << "\n" << logs();
  expectSignedRedirect(result);
  EXPECT_TRUE(pngHasContent(screenshot));
}

TEST_F(RealRoadTest, AgentStartsTheAppWhenItIsNotRunning) {
  road_.startAgent();
  ASSERT_TRUE(appCommandLines().empty());
  const PageResult result = road_.load(road_.serveDemoPage());
  ASSERT_TRUE(result.reported) << result.summary() << "\n" << logs();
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
    EXPECT_EQ(result.outcome, "error") << mode << "\n" << result.summary();
    EXPECT_NE(result.detail.find(name), std::string::npos) << mode << ": " << result.detail << "\n" << logs();
  }
}

TEST_F(RealRoadTest, PageOnAnotherSiteIsRefusedBeforeTheAgentOrTheAppLogsIt) {
  startApp();
  const PageResult result = road_.load(road_.serveDemoPage(/*allowedOrigin=*/false));
  ASSERT_TRUE(result.reported) << result.summary() << "\n" << logs();
  EXPECT_EQ(result.outcome, "fetch failed") << result.summary();
  ASSERT_FALSE(result.nonce.empty());
  road_.stopPrograms();
  EXPECT_NE(road_.agentLog().find("Opening web server"), std::string::npos) << road_.agentLog();
  for (const std::string& log : {road_.appLog(), road_.agentLog()}) {
    EXPECT_EQ(log.find("self-issue"), std::string::npos) << log;
    EXPECT_EQ(log.find(result.nonce), std::string::npos) << log;
  }
}

// What the road leaves behind: the handles in the store, the key files, the report files.
std::vector<std::string> storedHandles(Road& road) {
  std::string out;
  road.run(NEXALCTL, {"--store", road.storePath().string(), "list"}, &out);
  std::vector<std::string> handles;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    if (!line.empty()) handles.push_back(line.substr(0, line.find('\t')));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return handles;
}
std::vector<fs::path> filesUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}
std::string randomHex() {
  std::string hex;
  for (int i = 0; i < 16; ++i) hex.push_back("0123456789abcdef"[std::rand() % 16]);
  return hex;
}

// A registration link asks first: declined, it leaves no profile, no key and no report, and the
// window closes; agreed, the profile is stored.
TEST_F(RealRoadTest, ARegistrationLinkAsksFirst) {
  ::setenv("CORVANE_TEST_SCRIPT", "prompt=denyfirst,pam=accept", 1);
  startApp();
  const char* keychain = std::getenv("CORVANE_KEYCHAIN_DIR");
  const fs::path keys = keychain != nullptr ? fs::path(keychain) : road_.root() / "data" / "corvane" / "keychain";
  ASSERT_FALSE(filesUnder(keys).empty());  // demo's key
  const std::size_t keyFiles = filesUnder(keys).size();
  const std::string link = road_.scheme() + "://register?token=road2&handle=planted&name=My%20Bank";
  const auto dismissed = [&] {
    const std::string log = road_.appLog();
    std::size_t count = 0;
    for (std::size_t at = log.find("didDismissViewController"); at != std::string::npos;
         at = log.find("didDismissViewController", at + 1))
      ++count;
    return count;
  };
  ASSERT_EQ(road_.run(road_.appProgram(), {"url", link, "scheme"}), 0);
  ASSERT_TRUE(waitFor([&] { return dismissed() >= 1; }, 60s)) << logs();
  EXPECT_EQ(storedHandles(road_), std::vector<std::string>{"demo"});
  EXPECT_EQ(filesUnder(keys).size(), keyFiles);
  EXPECT_EQ(road_.appLog().find("onRegistrationSuccess"), std::string::npos) << logs();

  // The app refuses a link it has handled before: the next one carries a token of its own.
  ASSERT_EQ(road_.run(road_.appProgram(),
                      {"url", road_.scheme() + "://register?token=road2b&handle=planted&name=My%20Bank", "scheme"}),
            0);
  ASSERT_TRUE(waitFor([&] { return storedHandles(road_).size() == 2; }, 60s)) << logs();
  EXPECT_EQ(storedHandles(road_), (std::vector<std::string>{"demo", "planted"}));
  road_.stopPrograms();
  EXPECT_TRUE(filesUnder(road_.root() / "state" / road_.configValue("XCCONFIG_CATALOG_FOLDER_NAME_MACOS") / "reports")
                  .empty());
}

// Without a handle: no profile is same-site with the page's redirect_uri, so the default one
// signs; then a profile of that site is added, and it signs.
TEST_F(RealRoadTest, ASignInWithoutHandleTakesTheSitesProfileElseTheDefault) {
  std::string out;
  ASSERT_EQ(road_.run(NEXALCTL, {"--store", road_.storePath().string(), "--yes", "register",
                                 road_.scheme() + "://register?token=road3&handle=far&login_uri=https://far.example/"},
                      &out),
            0)
      << out;
  const fs::path defaults = road_.root() / "config" / road_.configValue("XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS");
  fs::create_directories(defaults);
  { std::ofstream(defaults / "defaults.json") << R"({"profileHandle":"far"})"; }
  startApp();
  const std::string page = road_.serveDemoPage();
  expectSignedRedirect(road_.load(page), "far");

  ASSERT_EQ(road_.run(NEXALCTL, {"--store", road_.storePath().string(), "--yes", "register",
                                 road_.scheme() + "://register?token=road4&handle=site&login_uri=https://login.corvane.example/"},
                      &out),
            0)
      << out;
  expectSignedRedirect(road_.load(page), "site");
}

// Local authentication that cannot run: the sign-in page gets the reason and the person sees it
// in a toast, at the status item while the app runs hidden; an export from the card shows the
// same toast in the main window; a registration ends on the failure screen with it. Its report
// carries neither the profile's handle nor its name, and no log names the profile or its root.
// The app's own folders, made before at 0755, are private after its start.
TEST_F(RealRoadTest, WithoutThePamServiceTheSignInTheExportAndTheRegistrationShowTheReason) {
  const fs::path toasts = road_.root() / "toasts.txt";
  ::setenv("CORVANE_TEST_SCRIPT", ("prompt=allow,pam=unavailable,card=export,toasts=" + toasts.string()).c_str(), 1);
  const std::string toast =
      "Corvane cannot confirm that it is you: the PAM service \"corvane\" is not set up. An administrator can add "
      "/etc/pam.d/corvane.";
  const auto shown = [&](const std::string& where) {
    return readFile(toasts).find(where + "\t" + toast + "\n") != std::string::npos;
  };
  // The app's own folders as an earlier version may have left them (0755), the catalog's cache
  // folder a link, and the cache folder itself open to all to read: the app's start makes its
  // own private and leaves the link, what it points to and the cache folder as they are.
  const std::string catalog = road_.configValue("XCCONFIG_CATALOG_FOLDER_NAME_MACOS");
  const fs::path data = road_.root() / "data";
  const char* keychain = std::getenv("CORVANE_KEYCHAIN_DIR");
  const std::vector<fs::path> own = {data / catalog, data / road_.configValue("XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS"),
                                     data / "corvane",
                                     keychain != nullptr ? fs::path(keychain) : data / "corvane" / "keychain",
                                     road_.root() / "state" / catalog};
  const fs::path elsewhere = road_.root() / "elsewhere";
  for (const fs::path& folder : own) fs::create_directories(folder);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, road_.root() / "cache" / catalog);
  for (const fs::path& folder : own) fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  for (const fs::path& folder : {elsewhere, road_.root() / "cache"}) fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);

  // The agent starts the app hidden for the page.
  road_.startAgent();
  const PageResult result = road_.load(road_.serveDemoPage());
  EXPECT_EQ(result.outcome, "error") << result.summary() << "\n" << logs();
  EXPECT_NE(result.detail.find("localAuthenticationUnavailable"), std::string::npos) << result.detail;
  EXPECT_NE(result.detail.find("PAM service"), std::string::npos) << result.detail;
  EXPECT_TRUE(waitFor([&] { return shown("status item"); }, 30s)) << readFile(toasts) << "\n" << logs();
  EXPECT_FALSE(shown("window")) << readFile(toasts);

  // The person opens the app; the card's export (clicked by the script) fails the same way.
  ASSERT_EQ(road_.run(road_.appProgram(), {}), 0);
  EXPECT_TRUE(waitFor([&] { return shown("window"); }, 30s)) << readFile(toasts) << "\n" << logs();

  const std::string handle = randomHex(), name = randomHex();
  ASSERT_EQ(road_.run(road_.appProgram(),
                      {"url", road_.scheme() + "://register?token=road5&handle=" + handle + "&name=" + name, "scheme"}),
            0);
  ASSERT_TRUE(waitFor([&] { return road_.appLog().find("onRegistrationFailure") != std::string::npos; }, 60s))
      << logs();
  const fs::path reports = road_.root() / "state" / catalog / "reports";
  ASSERT_TRUE(waitFor([&] { return filesUnder(reports).size() >= 2; }, 30s)) << logs();
  road_.stopPrograms();
  EXPECT_NE(road_.appLog().find("localAuthenticationUnavailable"), std::string::npos) << logs();

  std::string list;
  road_.run(NEXALCTL, {"--store", road_.storePath().string(), "list"}, &list);
  const std::string fingerprint = list.substr(0, list.find('\n')).substr(list.find("+0000\t") + 6, 64);
  ASSERT_EQ(fingerprint.size(), 64u) << list;
  for (const fs::path& file : filesUnder(reports)) {
    const std::string text = readFile(file);
    EXPECT_EQ(text.find(handle), std::string::npos) << file;
    EXPECT_EQ(text.find(name), std::string::npos) << file;
  }
  for (const fs::path& file : filesUnder(road_.root())) {
    // The store, the keys, the browser's own folders and the outputs of nexalctl runs hold them
    // by design.
    const std::string path = file.string();
    if (path.find(".db") != std::string::npos || file.extension() == ".png" || path.find("/browser-") != std::string::npos ||
        path.find("/keychain/") != std::string::npos || file.filename().string().starts_with("run-")) {
      continue;
    }
    const std::string text = readFile(file);
    EXPECT_EQ(text.find(name), std::string::npos) << file;
    EXPECT_EQ(text.find(fingerprint), std::string::npos) << file;
  }
  const auto modeOf = [](const fs::path& folder) {
    struct stat info {};
    EXPECT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    return info.st_mode & 07777;
  };
  for (const fs::path& folder : own) EXPECT_EQ(modeOf(folder), 0700u) << folder;
  for (const fs::path& folder : {elsewhere, road_.root() / "cache"}) EXPECT_EQ(modeOf(folder), 0755u) << folder;
  EXPECT_TRUE(fs::is_symlink(road_.root() / "cache" / catalog));
}

}  // namespace
}  // namespace e2e::testing
