// The agent program end to end on a private session bus (each test runs under a dbus-run-session
// of its own): a copy of the app bundle in a temporary folder, with the agent inside it, its own
// Info.plist files (free ports, own origin, a 0.3 s time-out), and a fake app at the copy's
// `Corvane` path, so the peer checks pass without any override.

#include <gtest/gtest.h>

#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "AgentBundle.h"
#include "PrivateBus.h"
#include "shared/dbus/BusContract.h"

namespace agent {
namespace {

using namespace agent::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int openDescriptors(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    ++count;
  }
  return count;
}

TEST(AgentProgramTest, EndToEnd) {
  Bundle bundle;
  bundle.startApp();
  bundle.startAgent();
  // A scheme URL reaches the running agent through a second start that leaves at once.
  handOverFirstURL(bundle);

  auto first = bundle.get("/sign?x=1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"redirect":"https://idp.example/done"})");
  EXPECT_EQ(first->get_header_value("Access-Control-Allow-Origin"), origin);
  EXPECT_NE(bundle.appLogText().find("request: http://127.0.0.1:" + std::to_string(bundle.port) + "/sign?x=1 localhost"),
            std::string::npos);

  auto error = bundle.get("/error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->body, R"({"error":"Denied"})");
  auto silent = bundle.get("/silent");
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->body, R"({"error":"Request timed out."})");
  // The app hears that nobody waits for that one any more, and of no other.
  const std::string base = "http://127.0.0.1:" + std::to_string(bundle.port);
  EXPECT_TRUE(waitFor([&] { return bundle.appLogText().find("ended: " + base + "/silent\n") != std::string::npos; }))
      << bundle.appLogText();
  EXPECT_EQ(bundle.appLogText().find("ended: " + base + "/sign"), std::string::npos) << bundle.appLogText();

  // Refused before the agent acts: no call reaches the app.
  const int seen = requestsSeen(bundle.appLogText());
  const std::string host = "127.0.0.1:" + std::to_string(bundle.port);
  const std::vector<std::pair<httplib::Headers, int>> refused = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{}, 403},
      {{{"Origin", origin}, {"Host", "evil.example:" + std::to_string(bundle.port)}}, 403},
  };
  for (const auto& [headers, status] : refused) {
    auto result = bundle.get("/refused", headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, status);
  }
  httplib::Client client("127.0.0.1", bundle.port);
  auto preflight = client.Options("/sign", {{"Origin", origin}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(requestsSeen(bundle.appLogText()), seen);

  // A response from a program that is not the installed app is refused.
  auto forged = shared::dbus::call(QDBusConnection::sessionBus(), "com.corvane.CorvaneAgent.test",
                                   "com.corvane.CorvaneAgent.test", shared::dbus::method::handleURLResponse,
                                   {shared::dbus::userInfo({{"urlKey", "x"}, {"redirectURLKey", "https://evil.example"}})});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().kind, shared::dbus::BusError::Kind::accessDenied) << forged.error().message;

  // A second agent leaves at once: the bus name is taken.
  const pid_t second = bundle.start(bundle.agentProgram());
  EXPECT_EQ(bundle.wait(second), 0);

  // The scheme handler is registered.
  EXPECT_NE(read(bundle.root() / "data" / "applications" / "corvane-agent.desktop").find("x-scheme-handler/corvanetest;"),
            std::string::npos);
  EXPECT_NE(read(bundle.root() / "config" / "mimeapps.list").find("x-scheme-handler/corvanetest=corvane-agent.desktop"),
            std::string::npos);
  EXPECT_EQ(bundle.stop(bundle.agentPid()), 0);

  // The log tells what became of each page's request, by its path alone; the refusals and the
  // preflight tell nothing. Read once the agent has ended, when its log is written out whole.
  std::vector<std::string> told;
  std::istringstream log(bundle.agentLogText());
  for (std::string line; std::getline(log, line);) {
    if (const auto at = line.find("Page request "); at != std::string::npos) told.push_back(line.substr(at));
  }
  const std::vector<std::string> expected = {
      "Page request 1 for /sign handed over.",   "Page request 1: its answer was written whole.",
      "Page request 2 for /error handed over.",  "Page request 2: its answer was written whole.",
      "Page request 3 for /silent handed over.", "Page request 3: its answer was written whole.",
  };
  EXPECT_EQ(told, expected) << bundle.agentLogText();
}

TEST(AgentProgramTest, ParallelPagesAreEachAnsweredOnce) {
  Bundle bundle("20");
  bundle.startApp();
  bundle.startAgent();
  handOverFirstURL(bundle);
  constexpr int pages = 200;
  std::atomic<int> good = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < pages; ++i) {
    clients.emplace_back([&, i] {
      auto result = bundle.get("/p" + std::to_string(i));
      if (result && result->status == 200 && result->body == R"({"redirect":"https://idp.example/done"})") ++good;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), pages);
  EXPECT_EQ(requestsSeen(bundle.appLogText()), pages + 1);
}

TEST(AgentProgramTest, OpensTheAppHiddenAndHandsItTheURLOverTheBus) {
  Bundle bundle("20");
  bundle.startAgent();
  auto result = bundle.get("/sign?secret=1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, R"({"redirect":"https://idp.example/done"})");
  const std::string log = bundle.appLogText();
  EXPECT_NE(log.find("args: hidden\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret=1 localhost\nargs"), std::string::npos);
  EXPECT_EQ(requestsSeen(log), 1);

  // The app now runs; one that owns its name but is still starting is asked again until it takes
  // the request (the stand-in refuses twice).
  auto starting = bundle.get("/starting");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->body, R"({"redirect":"https://idp.example/done"})");
  EXPECT_EQ(requestsSeen(bundle.appLogText()), 4);
}

// An app that starts but never takes its name: started once for all the pages, which get the
// time-out, and the agent serves on.
TEST(AgentProgramTest, AnAppThatNeverTakesItsNameIsStartedOnceAndThePagesTimeOut) {
  ::setenv("CORVANE_FAKE_APP_NAME_DELAY", "never", 1);
  Bundle bundle("2");
  bundle.startAgent();
  const auto pages = askAtOnce(bundle, 40);
  ::unsetenv("CORVANE_FAKE_APP_NAME_DELAY");
  EXPECT_TRUE(allAre(pages.bodies, R"({"error":"Request timed out."})"));
  EXPECT_EQ(launches(bundle.appLogText()), 1);
  httplib::Client client("127.0.0.1", bundle.port);
  auto preflight = client.Options("/sign", {{"Origin", origin}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
}

// An app that stays up without ever taking its name, run through a wrapper script (as a packaged
// app may be), so that its process runs another program than the bundle's `Corvane` and is not
// seen as the app running: the start is not repeated window after window while its process runs,
// every page gets the time-out, and the agent holds no more descriptors after five time-out
// windows than after the first.
TEST(AgentProgramTest, AStartedAppThatStaysUpWithoutItsNameIsNotStartedAgain) {
  ::setenv("CORVANE_FAKE_APP_NAME_DELAY", "never", 1);
  Bundle bundle("0.3");
  const fs::path wrapper = bundle.root() / "app" / "Corvane";
  const fs::path program = bundle.root() / "app" / "corvane-bin";
  fs::rename(wrapper, program);
  std::ofstream(wrapper) << "#!/bin/sh\nexec '" << program.string() << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  bundle.startAgent();
  const std::string timedOut = R"({"error":"Request timed out."})";

  // The first URL of the agent's life waits 3 s for the app to resume; the app starts after that.
  auto first = bundle.get("/w0");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, timedOut);
  ASSERT_TRUE(waitFor([&] { return launches(bundle.appLogText()) == 1; }));
  ASSERT_TRUE(waitFor([&] { return bundle.agentLogText().find("Did successfully open application") != std::string::npos; }));
  const int descriptors = openDescriptors(bundle.agentPid());

  for (int window = 1; window <= 5; ++window) {
    auto page = bundle.get("/w" + std::to_string(window));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, timedOut) << "window " << window;
    // Past the end of the window its page opened.
    std::this_thread::sleep_for(150ms);
  }
  ::unsetenv("CORVANE_FAKE_APP_NAME_DELAY");
  EXPECT_EQ(launches(bundle.appLogText()), 1) << bundle.appLogText();
  // The pages' connections close shortly after their answers.
  EXPECT_TRUE(waitFor([&] { return openDescriptors(bundle.agentPid()) <= descriptors; }, 2s))
      << openDescriptors(bundle.agentPid()) << " descriptors, " << descriptors << " after the first window";
}

// The agent belongs to its session: when the session's bus ends, the agent ends as a stop signal
// ends it. A waiting page is told the agent is shutting down, the server's stop is logged, and the
// agent leaves with 0 (its port free for the next session's agent).
TEST(AgentProgramTest, TheAgentEndsWithItsSessionBus) {
  Bundle bundle("20");
  PrivateBus bus(bundle.root());
  ASSERT_TRUE(bus.ok());
  bundle.startAgent();
  std::string waiting;
  std::thread page([&] {
    if (auto result = bundle.get("/waiting")) waiting = result->body;
  });
  EXPECT_TRUE(waitFor([&] { return bundle.agentLogText().find("handleRequest(") != std::string::npos; }));
  bus.end();
  EXPECT_EQ(bundle.wait(bundle.agentPid(), 10s), 0);
  page.join();
  EXPECT_EQ(waiting, R"({"error":"The agent is shutting down."})");
  const std::string log = bundle.agentLogText();
  const auto ended = log.find("The session bus has ended: the agent ends.");
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_NE(log.find("server(stop)", ended), std::string::npos) << log;
}

// Stopped by a signal while a page waits on the app: the page is told at once, and so is the app,
// which may still be working for it. The stop waits for the app's reply, so an app that reads the
// end late still finds the agent running and accepts it from it; an app that never replies holds
// the stop back two seconds at most.
TEST(AgentProgramTest, AStopTellsTheWaitingPageAndTheApp) {
  struct Case {
    const char* name;
    const char* path;
    bool appStopped;  // the app never replies
  };
  const Case cases[] = {
      {"an app busy for half a second after the request", "/busy", false},
      {"an app that never replies", "/silent", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle bundle("20");
    bundle.startApp();
    bundle.startAgent();
    handOverFirstURL(bundle);
    std::string waiting;
    std::chrono::steady_clock::time_point answered;
    std::thread page([&] {
      if (auto result = bundle.get(c.path)) waiting = result->body;
      answered = std::chrono::steady_clock::now();
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(bundle.port) + c.path;
    ASSERT_TRUE(waitFor([&] { return bundle.appLogText().find("request: " + url) != std::string::npos; }))
        << bundle.appLogText();
    if (c.appStopped) ::kill(bundle.appPid(), SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(bundle.stop(bundle.agentPid()), 0);
    const auto ended = std::chrono::steady_clock::now();
    page.join();
    EXPECT_EQ(waiting, R"({"error":"The agent is shutting down."})");
    if (c.appStopped) {
      EXPECT_LT(answered - stopped, 1s) << "the page is answered before the stop waits for the app";
      // Two seconds of waiting, then a sanitized exit on a busy machine; without the bound the
      // call's own five-second time-out would end the wait.
      EXPECT_LT(ended - stopped, 4500ms);
      ::kill(bundle.appPid(), SIGCONT);
    } else {
      EXPECT_TRUE(waitFor([&] { return bundle.appLogText().find("ended: " + url + "\n") != std::string::npos; }))
          << bundle.appLogText();
      EXPECT_EQ(bundle.appLogText().find("refused: "), std::string::npos) << bundle.appLogText();
    }
  }
}

// An app that takes its name late: started once, and every page that came meanwhile is handed to it.
TEST(AgentProgramTest, PagesThatComeWhileTheAppStartsAreHandedToItOnceItOwnsItsName) {
  ::setenv("CORVANE_FAKE_APP_NAME_DELAY", "1500", 1);
  Bundle bundle("20");
  bundle.startAgent();
  const auto pages = askAtOnce(bundle, 40);
  ::unsetenv("CORVANE_FAKE_APP_NAME_DELAY");
  EXPECT_TRUE(allAre(pages.bodies, R"({"redirect":"https://idp.example/done"})"));
  EXPECT_EQ(launches(bundle.appLogText()), 1);
  EXPECT_EQ(requestsSeen(bundle.appLogText()), 40);
}

// No app program in the bundle: each page is told at once, and the log says why.
TEST(AgentProgramTest, AMissingAppAnswersEveryPageWithAnError) {
  Bundle bundle("20");
  fs::remove(bundle.root() / "app" / "Corvane");
  bundle.startAgent();
  const auto pages = askAtOnce(bundle, 20);
  EXPECT_TRUE(allAre(pages.bodies, R"({"error":"The app could not be found."})")) << pages.bodies[0];
  EXPECT_LT(pages.slowest, 8s);  // the first URL's continue signal takes 3 s
  // The log is written by a thread of its own: the line follows shortly.
  const auto logged = [&] {
    std::string log;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(bundle.root() / "state", error)) {
      if (entry.path().filename() == "agent.log") log += read(entry.path());
    }
    return log.find("The app could not be found: its URL is answered with an error.") != std::string::npos;
  };
  EXPECT_TRUE(waitFor(logged));
}

// The app killed while pages wait for its answers: they are answered at once, not at the time-out.
TEST(AgentProgramTest, PagesWaitingOnAnAppThatIsKilledAreAnsweredAtOnce) {
  Bundle bundle("30");
  bundle.startApp();
  bundle.startAgent();
  handOverFirstURL(bundle);
  std::thread killer([&] {
    ASSERT_TRUE(waitFor([&] { return requestsSeen(bundle.appLogText()) >= 21; }));
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      std::error_code linkError;
      if (fs::read_symlink(entry.path() / "exe", linkError) == bundle.root() / "app" / "Corvane") {
        ::kill(std::stoi(entry.path().filename()), SIGKILL);
      }
    }
  });
  const auto pages = askAtOnce(bundle, 20, "/silent");
  killer.join();
  EXPECT_TRUE(allAre(pages.bodies, R"({"error":"The app has ended."})")) << pages.bodies[0];
  EXPECT_LT(pages.slowest, 10s);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
