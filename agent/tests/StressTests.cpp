// The agent program under load, beside the stand-in app, with a 10 s time-out: 200 sign-in pages
// at once against each state the app can be in, pages that must not wait behind the others, idle
// and slow connections, a smuggled request, the agent's thread count, and a second agent of
// another user on the same ports. Built in the sanitizer trees too: at the end of each case the
// agent is stopped and its exit status and standard error (with the stand-in's) must be clean.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <QCoreApplication>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "AgentBundle.h"
#include "agent/HttpServer.h"

namespace agent {
namespace {

using namespace agent::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int pages = 200;
const std::string redirect = R"({"redirect":"https://idp.example/done"})";

// Each page's answer and when it came, measured from the moment all pages had been sent.
struct Answers {
  std::vector<std::string> bodies;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::chrono::steady_clock::time_point sent;

  std::chrono::milliseconds slowest() const {
    auto last = sent;
    for (const auto& t : at) last = std::max(last, t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(last - sent);
  }
  int count(const std::string& body) const { return static_cast<int>(std::count(bodies.begin(), bodies.end(), body)); }
};

// `count` pages at once, each on its own connection; `whileWaiting` runs once they are all sent.
Answers signIn(Bundle& bundle, int count, const std::string& path = "/p", std::function<void()> whileWaiting = {}) {
  Answers answers;
  answers.bodies.resize(static_cast<std::size_t>(count));
  answers.at.resize(static_cast<std::size_t>(count));
  std::atomic<int> started = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", bundle.port);
      client.set_read_timeout(40);
      client.set_connection_timeout(10);
      ++started;
      auto result = client.Get(path + std::to_string(i), {{"Origin", origin}});
      answers.at[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now();
      if (result) answers.bodies[static_cast<std::size_t>(i)] = result->body;
    });
  }
  while (started < count) std::this_thread::sleep_for(1ms);
  answers.sent = std::chrono::steady_clock::now();
  if (whileWaiting) whileWaiting();
  for (auto& client : clients) client.join();
  return answers;
}

std::string agentLog(const Bundle& bundle) {
  std::string log;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(bundle.root() / "state", error)) {
    if (entry.path().filename() == "agent.log") log += read(entry.path());
  }
  return log;
}

int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The ThreadSanitizer reports in `errors` that involve our own code: a report counts when the
// innermost frames of one of its stacks lie in this source tree. Qt and libdbus are not built with
// the sanitizer, so their own synchronisation is invisible to it, and it reports their internals
// (reference counts of implicitly shared values, their bus thread's messages) as races; those
// have no frame of ours at the top and are left out.
[[maybe_unused]] std::vector<std::string> ownThreadReports(const std::string& errors) {
  std::vector<std::string> own;
  const std::string marker = "WARNING: ThreadSanitizer";
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  const std::string tree = source ? source : CORVANE_SOURCE_TREE;
  for (auto at = errors.find(marker); at != std::string::npos;) {
    const auto next = errors.find(marker, at + marker.size());
    const std::string report = errors.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
      const bool innermost = line.find("    #0 ") == 0 || line.find("    #1 ") == 0;
      if (innermost && line.find(tree) != std::string::npos && line.find("/tests/") == std::string::npos) {
        own.push_back(report);
        break;
      }
    }
    at = next;
  }
  return own;
}

// Stops the agent: it must end normally, and nothing it or the stand-in wrote to standard error
// may be a sanitizer's report about our code.
void expectCleanStop(Bundle& bundle) {
  EXPECT_EQ(bundle.stop(bundle.agentPid()), 0);
  const std::string errors = read(bundle.errors());
#if defined(CORVANE_THREAD_SANITIZER)
  const auto own = ownThreadReports(errors);
  EXPECT_TRUE(own.empty()) << own.front();
  EXPECT_EQ(errors.find("AddressSanitizer"), std::string::npos) << errors;
#else
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
#endif
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
}

// In the ThreadSanitizer tree the programs report what they find on standard error and still end
// with their own status; the reports are read there (see ownThreadReports).
[[maybe_unused]] const bool threadReportsOnStandardError = [] {
#if defined(CORVANE_THREAD_SANITIZER)
  const char* options = std::getenv("TSAN_OPTIONS");
  const std::string joined = std::string(options ? options : "") + " halt_on_error=0 exitcode=0";
  ::setenv("TSAN_OPTIONS", joined.c_str(), 1);
#endif
  return true;
}();

bool preflightAnswered(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  auto result = client.Options("/sign", {{"Origin", origin}});
  return result && result->status == 204;
}

// Environment for the stand-in, set for the agent (which starts it) and reset after.
struct StandInEnvironment {
  explicit StandInEnvironment(const char* delay) {
    if (delay) ::setenv("CORVANE_FAKE_APP_NAME_DELAY", delay, 1);
  }
  ~StandInEnvironment() { ::unsetenv("CORVANE_FAKE_APP_NAME_DELAY"); }
};

// (a) No app program in the bundle: every page is told so at once, and the log says why.
TEST(AgentStressTest, NoAppProgram) {
  Bundle bundle("10", "stress");
  fs::remove(bundle.root() / "app" / "Corvane");
  bundle.startAgent();
  const auto answers = signIn(bundle, pages);
  EXPECT_EQ(answers.count(R"({"error":"The app could not be found."})"), pages);
  EXPECT_LT(answers.slowest(), 5s);  // the first URL of the agent's life waits 3 s for the app to resume
  // The log is written by a thread of its own: the line follows shortly.
  EXPECT_TRUE(waitFor([&] {
    return agentLog(bundle).find("The app could not be found: its URL is answered with an error.") != std::string::npos;
  }));
  expectCleanStop(bundle);
}

// (b) An app that starts but never takes its name: started once; every page gets the time-out by
// 15 s, and the agent lives on.
TEST(AgentStressTest, AppNeverTakesItsName) {
  StandInEnvironment never("never");
  Bundle bundle("10", "stress");
  bundle.startAgent();
  const auto answers = signIn(bundle, pages);
  EXPECT_EQ(answers.count(R"({"error":"Request timed out."})"), pages);
  EXPECT_LT(answers.slowest(), 15s);
  EXPECT_EQ(launches(bundle.appLogText()), 1);
  EXPECT_TRUE(preflightAnswered(bundle.port));
  expectCleanStop(bundle);
}

// (c) An app that takes its name after 2 s: started once, every page gets its redirect.
TEST(AgentStressTest, AppTakesItsNameLate) {
  StandInEnvironment late("2000");
  Bundle bundle("10", "stress");
  bundle.startAgent();
  const auto answers = signIn(bundle, pages);
  EXPECT_EQ(answers.count(redirect), pages);
  EXPECT_EQ(launches(bundle.appLogText()), 1);
  EXPECT_EQ(requestsSeen(bundle.appLogText()), pages);
  expectCleanStop(bundle);
}

// (d) The stand-in already running: every page gets its redirect. With pages waiting, a refusal
// and a preflight are answered within a second; the agent's threads do not grow with the load.
TEST(AgentStressTest, AppRunning) {
  Bundle bundle("10", "stress");
  bundle.startApp();
  bundle.startAgent();
  handOverFirstURL(bundle);
  const auto one = signIn(bundle, 1, "/one");
  EXPECT_EQ(one.count(redirect), 1);
  const int threadsForOne = threadsOf(bundle.agentPid());

  int threadsUnderLoad = 0;
  const auto answers = signIn(bundle, pages, "/p", [&] { threadsUnderLoad = threadsOf(bundle.agentPid()); });
  EXPECT_EQ(answers.count(redirect), pages);

  // 32 pages the app never answers hold their connections; other answers do not wait for them.
  std::chrono::milliseconds refusalTook{0};
  const auto held = signIn(bundle, 32, "/silent", [&] {
    std::this_thread::sleep_for(200ms);
    const auto begin = std::chrono::steady_clock::now();
    httplib::Client client("127.0.0.1", bundle.port);
    auto forbidden = client.Get("/x", {{"Origin", "http://evil.example"}});
    EXPECT_TRUE(forbidden && forbidden->status == 403);
    EXPECT_TRUE(preflightAnswered(bundle.port));
    refusalTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    threadsUnderLoad = std::max(threadsUnderLoad, threadsOf(bundle.agentPid()));
  });
  EXPECT_LT(refusalTook, 1s);
  EXPECT_EQ(held.count(R"({"error":"Request timed out."})"), 32);
  // The bound: the same threads as for one page, plus at most two workers of the global queue
  // that a burst of process-table looks may add.
  EXPECT_LE(threadsUnderLoad, threadsForOne + 2) << "one page: " << threadsForOne;
  expectCleanStop(bundle);
}

// (e) The stand-in killed while pages wait for its answers: each is answered within 2 s.
TEST(AgentStressTest, AppKilledWhilePagesWait) {
  Bundle bundle("10", "stress");
  bundle.startApp();
  bundle.startAgent();
  handOverFirstURL(bundle);
  std::chrono::steady_clock::time_point killed;
  const auto answers = signIn(bundle, pages, "/silent", [&] {
    ASSERT_TRUE(waitFor([&] { return requestsSeen(bundle.appLogText()) >= pages + 1; }, 20s));
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      std::error_code linkError;
      if (fs::read_symlink(entry.path() / "exe", linkError) == bundle.root() / "app" / "Corvane") {
        ::kill(std::stoi(entry.path().filename()), SIGKILL);
      }
    }
    killed = std::chrono::steady_clock::now();
  });
  EXPECT_EQ(answers.count(R"({"error":"The app has ended."})"), pages);
  for (const auto& at : answers.at) EXPECT_LT(at - killed, 2s);
  expectCleanStop(bundle);
}

// 1,500 connections that send nothing and 200 that send a byte a second: a real page is still
// answered within one header deadline, and the agent's threads stay where they were.
TEST(AgentStressTest, IdleAndSlowConnectionsDoNotStarveAPage) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 4096) GTEST_SKIP() << "needs 4096 descriptors";
  raiseDescriptorLimit();
  Bundle bundle("10", "stress");
  bundle.startApp();
  bundle.startAgent();
  handOverFirstURL(bundle);
  const int threadsForOne = threadsOf(bundle.agentPid());

  auto connect = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(bundle.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  };
  std::vector<int> idle;
  for (int i = 0; i < 1500; ++i) idle.push_back(connect());
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) slow.push_back(connect());
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    const std::string request = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bundle.port) + "\r\n";
    for (std::size_t at = 0; !done; ++at) {
      for (const int fd : slow) (void)::send(fd, &request[at % request.size()], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);
  const int threadsUnderLoad = threadsOf(bundle.agentPid());
  const auto begin = std::chrono::steady_clock::now();
  httplib::Client client("127.0.0.1", bundle.port);
  client.set_read_timeout(20);
  auto page = client.Get("/real", {{"Origin", origin}});
  const auto took = std::chrono::steady_clock::now() - begin;
  done = true;
  trickle.join();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, redirect);
  EXPECT_LT(took, 5s);
  EXPECT_LE(threadsUnderLoad, threadsForOne + 2);
  for (const int fd : idle) ::close(fd);
  for (const int fd : slow) ::close(fd);
  expectCleanStop(bundle);
}

// A POST refused with 403 whose body is a whole allowed sign-in request: that request never
// reaches the app.
TEST(AgentStressTest, ARequestInsideARefusedBodyNeverReachesTheApp) {
  Bundle bundle("10", "stress");
  bundle.startApp();
  bundle.startAgent();
  handOverFirstURL(bundle);
  const int seen = requestsSeen(bundle.appLogText());
  const std::string host = "127.0.0.1:" + std::to_string(bundle.port);
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin + "\r\n\r\n";
  httplib::Client client("127.0.0.1", bundle.port);
  auto refused = client.Post("/sign", {{"Origin", "http://evil.example"}}, inner, "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->get_header_value("Connection"), "close");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requestsSeen(bundle.appLogText()), seen);
  expectCleanStop(bundle);
}

// Two agents of the same build on the same ports, the first run by another user: the page signs in
// through its own user's agent on the next port, and the other user's agent answers nothing.
TEST(AgentStressTest, AnotherUsersAgentOnTheFirstPortIsPassedBy) {
  if (::getuid() != 0) GTEST_SKIP() << "starting an agent as another user needs root";
  const std::uint16_t first = freePort();
  const std::uint16_t second = freePort();
  const std::string ports = std::to_string(first) + "," + std::to_string(second);
  Bundle theirs("10", "theirs", ports);
  Bundle ours("10", "ours", ports);
  // Theirs: its own user, its own session bus, its own folders.
  const fs::path home = theirs.root() / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(theirs.root().c_str(), 0755), 0);
  const pid_t other = theirs.start("/usr/bin/env",
                                   {"HOME=" + home.string(), "XDG_STATE_HOME=" + (home / "state").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(), "/usr/bin/setpriv",
                                    "--reuid=65534", "--regid=65534", "--clear-groups", "dbus-run-session", "--",
                                    theirs.agentProgram().string()});
  ASSERT_GT(other, 0);
  pid_t theirAgent = -1;
  const auto theirsListens = [&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      std::error_code linkError;
      if (fs::read_symlink(entry.path() / "exe", linkError) == theirs.agentProgram() &&
          listensOn(std::stoi(entry.path().filename()), first)) {
        theirAgent = std::stoi(entry.path().filename());
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(waitFor(theirsListens, 20s)) << read(theirs.errors());

  ours.startApp();
  const pid_t agent = ours.start(ours.agentProgram());
  ASSERT_TRUE(waitFor([&] { return listensOn(agent, second); }, 20s));
  handOverFirstURL(ours);

  // The page tries the configured ports in order, as the sign-in page does.
  std::string body;
  for (const std::uint16_t port : {first, second}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20);
    if (auto result = client.Get("/sign?n=1", {{"Origin", origin}})) {
      body = result->body;
      break;
    }
  }
  EXPECT_EQ(body, redirect);
  EXPECT_EQ(requestsSeen(ours.appLogText()), 2);
  ours.stop(agent);
  // Their agent first: its session ends with it, and its bus daemon with the session. Its log is
  // complete once it has ended.
  ::kill(theirAgent, SIGTERM);
  EXPECT_EQ(theirs.wait(other), 0);
  std::string theirLog;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(home / "state", error)) {
    if (entry.path().filename() == "agent.log") theirLog += read(entry.path());
  }
  EXPECT_NE(theirLog.find("Refused a connection from user 0"), std::string::npos) << theirLog;
  EXPECT_EQ(theirLog.find("handleRequest"), std::string::npos);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
