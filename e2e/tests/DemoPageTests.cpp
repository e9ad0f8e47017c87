// The demo page server on its own: it keeps the first report of each load it served, refuses
// every other with the reason, writes the kept one out before it answers, and renders the page as
// it showed without letting the report's texts become markup.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/DemoPage.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing outcome file shows up as a
// failed comparison, not as an exception.
std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts one server for each test on a folder of its own, and gathers the server's log lines
// through a callback. The helpers play the page's part: servePage() loads it and takes the token,
// post() sends a report with a chosen origin.
class DemoPageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the name, so whatever an earlier run left is removed first.
    folder_ = fs::temp_directory_path() / ("corvane-demo-page-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The server calls this from its own threads while the test may be reading, so both sides take
    // mutex_.
    DemoPageServing serving{folder_ / "outcome", [this](const std::string& line) {
                              std::lock_guard lock(mutex_);
                              lines_.push_back(line);
                            }};
    auto started = DemoPageServer::start({"http://127.0.0.1:1", "https://demo.corvane.example/signed-in", ""}, 0,
                                         std::nullopt, serving);
    // A failed assertion leaves server_ null and the test body does not run. TearDown still does,
    // and its reset() does nothing on a null pointer.
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override {
    // The server must go first: its log callback uses mutex_ and lines_, which are declared after
    // server_ and so would be destroyed before it.
    server_.reset();
    fs::remove_all(folder_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Loads the page and reads the token it was given.
  std::string servePage() {
    httplib::Client client("127.0.0.1", server_->port());
    const auto page = client.Get("/");
    EXPECT_TRUE(page && page->status == 200);
    // EXPECT_TRUE does not stop the function, so a load without an answer has to leave here,
    // before page is dereferenced.
    if (!page) return {};
    const std::string marker = "const token = \"";
    const std::size_t at = page->body.find(marker);
    EXPECT_NE(at, std::string::npos);
    // The token is taken as the 32 characters after the opening quote.
    return page->body.substr(at + marker.size(), 32);
  }

  // An empty origin sends no Origin header at all, which differs from sending an empty one. The
  // result is the HTTP status, or -1 when no answer came, which equals no status a test expects.
  int post(const std::string& body, const std::string& origin) {
    httplib::Client client("127.0.0.1", server_->port());
    httplib::Headers headers;
    if (!origin.empty()) headers.emplace("Origin", origin);
    const auto answer = client.Post("/outcome", headers, body, "application/json");
    return answer ? answer->status : -1;
  }

  // Returns a copy made under the lock, so the caller can go through it while the server still
  // adds lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  fs::path folder_;
  std::unique_ptr<DemoPageServer> server_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The defaults make a report that is accepted once load and token match, so a case changes only
// the field it is about. dump() escapes control characters: a line break in the detail travels as
// valid JSON and is refused for its decoded text, not as a syntax error.
std::string report(int load, const std::string& token, const std::string& outcome = "redirect",
                   const std::string& detail = "https://demo.corvane.example/signed-in?handle=demo",
                   const std::string& nonce = "00ff") {
  return nlohmann::json{{"load", load}, {"token", token}, {"outcome", outcome}, {"detail", detail}, {"nonce", nonce}}
      .dump();
}

TEST_F(DemoPageServerTest, KeepsTheFirstReportOfAServedLoadAndRefusesEveryOther) {
  const std::string first = servePage();
  const std::string second = servePage();
  // Loads are numbered from 1 in the order they are served, so first belongs to load 1 and second
  // to load 2.
  ASSERT_EQ(server_->pagesServed(), 2);
  EXPECT_FALSE(server_->waitForReport(1, 50ms));

  struct Case {
    const char* what;
    std::string body;
    std::string origin;
    int status;
  };
  // The same host as the server's with another port, which is enough to make it another origin.
  const std::string foreign = "http://127.0.0.1:1";
  // The order matters. The refused reports before the 204 must not use up a load's single report,
  // and the 409 can only come after load 1 has its kept one.
  const std::vector<Case> cases = {
      {"another origin", report(2, second), foreign, 403},
      {"no origin", report(2, second), "", 403},
      {"another load's token", report(2, first), origin(), 403},
      {"a load never served", report(3, second), origin(), 403},
      {"a body over the bound", std::string(maxReportBody + 1, ' '), origin(), 413},
      {"not JSON", "{load: 2", origin(), 400},
      {"not an object", "[2]", origin(), 400},
      {"an unknown field", R"({"load":2,"token":"t","outcome":"error","detail":"","nonce":"","x":1})", origin(), 400},
      {"a load that is text", R"({"load":"2","token":"t","outcome":"error","detail":"","nonce":""})", origin(), 400},
      {"another outcome", report(2, second, "signed"), origin(), 400},
      {"a nonce with other letters", report(2, second, "error", "x", "00fg"), origin(), 400},
      {"a nonce of 65 digits", report(2, second, "error", "x", std::string(65, 'a')), origin(), 400},
      {"a detail over 4 KiB", report(2, second, "error", std::string(maxDetail + 1, 'a')), origin(), 400},
      {"a detail with a line break", report(2, second, "error", "one\ntwo"), origin(), 400},
      {"a detail with a C1 control", report(2, second, "error", "one\u0085two"), origin(), 400},
      {"the first report", report(1, first), origin(), 204},
      {"a second report of the load", report(1, first, "error", "again"), origin(), 409},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.body, c.origin), c.status) << c.what;

  const auto kept = server_->waitForReport(1, 5s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->outcome, "redirect");
  EXPECT_EQ(kept->detail, "https://demo.corvane.example/signed-in?handle=demo");
  EXPECT_EQ(kept->nonce, "00ff");
  // One line each for the outcome, the detail, the nonce and the load's number. A line break
  // inside the detail would shift the lines after it.
  EXPECT_EQ(readAll(folder_ / "outcome"), "redirect\nhttps://demo.corvane.example/signed-in?handle=demo\n00ff\n1\n");
  // Load 2 is still open after all its refusals, as the 204 below confirms.
  EXPECT_FALSE(server_->waitForReport(2, 10ms)) << "no refused report is kept";

  // The limits' edges pass: an empty nonce and a detail of exactly 4 KiB, an origin in capitals.
  EXPECT_EQ(post(report(2, second, "fetch failed", std::string(maxDetail, 'a'), ""), "HTTP://127.0.0.1:" +
                                                                                      std::to_string(server_->port())),
            204);

  // One line for each page and each report, with the reason of a refusal and never a detail.
  const auto logged = lines();
  // Each line gets its line break back, so a search that ends in one matches up to the line's end:
  // "served load 2" cannot be found in "served load 20".
  std::string all;
  for (const auto& line : logged) all += line + "\n";
  // Two pages, the 17 cases and the report at the limits make 20 lines.
  EXPECT_EQ(logged.size(), 2 + cases.size() + 1) << all;
  EXPECT_NE(all.find("served load 2\n"), std::string::npos) << all;
  EXPECT_NE(all.find("kept the report of load 1: redirect\n"), std::string::npos) << all;
  EXPECT_NE(all.find("refused a report (409): a second report of load 1\n"), std::string::npos) << all;
  EXPECT_NE(all.find("refused a report (413)"), std::string::npos) << all;
  EXPECT_NE(all.find("refused a report (403): another origin"), std::string::npos) << all;
  EXPECT_EQ(all.find("signed-in?handle"), std::string::npos) << all;
}

TEST_F(DemoPageServerTest, TheShownPageEscapesTheReportsTextsAndHasNoScript) {
  const std::string token = servePage();
  httplib::Client client("127.0.0.1", server_->port());
  EXPECT_EQ(client.Get("/shown/1")->status, 404) << "nothing is shown before the report";
  ASSERT_EQ(post(report(1, token, "error", R"(<script>alert("x")</script> & 'y' <img src=x onerror=alert(1)>)", "abc"),
                 origin()),
            204);
  const auto shown = client.Get("/shown/1");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  // Searches the whole body, so a script of the page's own would fail this as well as one from the
  // detail.
  EXPECT_EQ(shown->body.find("<script"), std::string::npos) << shown->body;
  EXPECT_EQ(shown->body.find("<img"), std::string::npos) << shown->body;
  EXPECT_NE(shown->body.find(R"(<span id="outcome" class="error">error</span>)"), std::string::npos) << shown->body;
  // Each special character is escaped exactly once: a second pass over the ampersands would turn
  // &lt; into &amp;lt; and break the match.
  EXPECT_NE(shown->body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;y&#39; &lt;img"),
            std::string::npos)
      << shown->body;
  EXPECT_NE(shown->body.find(R"(<span id="nonce">abc</span>)"), std::string::npos) << shown->body;
  EXPECT_EQ(client.Get("/shown/2")->status, 404);
}

// The outcome file is written through a temporary of a fresh name, never through a name someone
// planted: a link at FILE or at the temporary name of old is replaced or ignored, the files they
// point at stay as they were, and a rename that fails leaves no temporary behind.
TEST_F(DemoPageServerTest, TheOutcomeFileFollowsNothingPlantedInItsFolder) {
  const fs::path outcome = folder_ / "outcome";
  const fs::path victim = folder_ / "victim";
  const fs::path victimOfOld = folder_ / "victim-of-old";
  // The unnamed stream is closed at the end of the statement, so the text is in the file before
  // the server runs into the links.
  std::ofstream(victim) << "mine\n";
  std::ofstream(victimOfOld) << "mine too\n";
  fs::create_symlink(victim, outcome);
  // concat() adds to the file name without a separator, giving a name like outcome.tmp1234 beside
  // the outcome file.
  fs::create_symlink(victimOfOld, fs::path(outcome).concat(".tmp" + std::to_string(::getpid())));

  // A rename over a folder that holds something fails: 500, and no temporary is left.
  const fs::path blocked = folder_ / "blocked";
  // Renaming moves the link itself and leaves the victim alone. It is kept under this name for the
  // second half of the test.
  fs::rename(outcome, blocked);
  fs::create_directories(outcome / "inside");
  const std::string first = servePage();
  EXPECT_EQ(post(report(1, first), origin()), 500);
  EXPECT_FALSE(server_->waitForReport(1, 10ms));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted to match the expected list.
  // The outcome.tmp name in that list is the planted link, not a leftover of the server's.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "outcome", "outcome.tmp" + std::to_string(::getpid()), "victim",
                                              "victim-of-old"}));

  fs::remove_all(outcome);
  fs::rename(blocked, outcome);
  const std::string second = servePage();
  EXPECT_EQ(post(report(2, second), origin()), 204);
  EXPECT_EQ(readAll(victim), "mine\n");
  EXPECT_EQ(readAll(victimOfOld), "mine too\n");
  // symlink_status() does not follow links, so a regular file here means the link was replaced.
  // status() would describe the victim instead.
  const auto status = fs::symlink_status(outcome);
  EXPECT_EQ(status.type(), fs::file_type::regular);
  EXPECT_EQ(status.permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readAll(outcome), "redirect\nhttps://demo.corvane.example/signed-in?handle=demo\n00ff\n2\n");
}

// Another user's program is refused before anything is routed: it loads no page and has no
// report taken, even with a load's own token in hand.
TEST_F(DemoPageServerTest, AnotherUsersRequestsAreRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "another user's connection needs root to make";
  const std::string token = servePage();
  const std::string body = report(1, token);
  const std::string own = origin();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  // Both requests are built as plain bytes before the fork, so the child has nothing left to
  // allocate or format.
  const std::array<std::string, 2> requests{
      "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "POST /outcome HTTP/1.1\r\n" + host + "Origin: " + own + "\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The child only makes system calls: the server's threads may hold locks the fork copied.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because a process that has given up root can no longer change it. Each
    // step that can fail has its own exit code, from 2 here to 6 for an unexpected answer.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    for (const auto& request : requests) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      // MSG_NOSIGNAL turns a connection the server has already closed into an error with exit code
      // 4, where SIGPIPE would kill the child.
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ::_exit(4);
      // Exactly the 12 characters of "HTTP/1.1 403", with no room for a terminating null, hence
      // memcmp. The loop is needed because recv may return fewer bytes than asked for.
      char answer[12] = {};
      for (std::size_t got = 0; got < sizeof answer;) {
        const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0) ::_exit(5);
        got += static_cast<std::size_t>(n);
      }
      if (std::memcmp(answer, "HTTP/1.1 403", sizeof answer) != 0) ::_exit(6);
      ::close(fd);
    }
    ::_exit(0);
  }
  // If waitpid fails, -1 stays and does not count as a normal exit, so the check below fails. A
  // child that ends with code 3 is printed as 768, the code shifted by eight bits.
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The one page is the test's own load from before the fork.
  EXPECT_EQ(server_->pagesServed(), 1);
  EXPECT_FALSE(server_->waitForReport(1, 10ms));
  EXPECT_FALSE(fs::exists(folder_ / "outcome"));
  const auto logged = lines();
  // The first line is the test's own page. The child's two refused requests add a single line
  // between them.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1], "refused a request of user 65534 (403): the server serves only its own user");
  // The page's own report still counts.
  EXPECT_EQ(post(body, own), 204);
}

}  // namespace
}  // namespace e2e
