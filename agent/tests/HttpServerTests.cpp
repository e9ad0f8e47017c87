#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "Ports.h"
#include "agent/HttpServer.h"

namespace agent {
namespace {

using testing::freePort;
using testing::HeldPort;

const std::vector<URL> allowed = {*URL::parse("http://127.0.0.1:47810")};

HttpRequestHead head(std::string method, std::vector<std::string> hosts, std::vector<std::string> origins,
                     std::string target = "/sign?x=1") {
  return HttpRequestHead{std::move(method), std::move(target), std::move(hosts), std::move(origins)};
}

int status(const std::variant<HttpAnswer, URL>& decision) {
  return std::holds_alternative<URL>(decision) ? 0 : std::get<HttpAnswer>(decision).status;
}

TEST(GateTest, HostOriginAndMethodTable) {
  const std::string origin = "http://127.0.0.1:47810";
  struct Case {
    HttpRequestHead head;
    int status;  // 0: handed over
  };
  const std::vector<Case> cases = {
      {head("GET", {"127.0.0.1:8080"}, {origin}), 0},
      {head("POST", {"localhost:8080"}, {origin}), 0},
      {head("GET", {"LOCALHOST:8080"}, {origin}), 0},
      {head("GET", {"127.0.0.1:8080"}, {}), 403},
      {head("GET", {"127.0.0.1:8080"}, {"http://evil.example"}), 403},
      {head("GET", {"127.0.0.1:8080"}, {origin, origin}), 403},
      {head("GET", {"127.0.0.1:8080"}, {"null"}), 403},
      {head("GET", {"evil.example:8080"}, {origin}), 403},
      {head("GET", {"127.0.0.1:8081"}, {origin}), 403},
      {head("GET", {"127.0.0.1"}, {origin}), 403},
      {head("GET", {"127.0.0.1:8080", "127.0.0.1:8080"}, {origin}), 403},
      {head("GET", {}, {origin}), 403},
      {head("OPTIONS", {"127.0.0.1:8080"}, {origin}), 204},
      {head("OPTIONS", {"127.0.0.1:8080"}, {"http://evil.example"}), 403},
      {head("PUT", {"127.0.0.1:8080"}, {origin}), 405},
      {head("DELETE", {"127.0.0.1:8080"}, {"http://evil.example"}), 403},
      {head("GET", {"127.0.0.1:8080"}, {origin}, "/a b"), 400},
      {head("GET", {"127.0.0.1:8080"}, {origin}, "/\xff\xfe"), 400},
      {head("GET", {"127.0.0.1:8080"}, {origin}, "*"), 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status(gateRequest(c.head, 8080, allowed)), c.status)
        << c.head.method << " " << c.head.target << " " << (c.head.hosts.empty() ? "" : c.head.hosts[0]);
  }
  // No allowed origin: everything is refused.
  EXPECT_EQ(status(gateRequest(head("GET", {"127.0.0.1:8080"}, {origin}), 8080, {})), 403);

  const auto handed = std::get<URL>(gateRequest(head("GET", {"localhost:8080"}, {origin}), 8080, allowed));
  EXPECT_EQ(handed.absoluteString, "http://localhost:8080/sign?x=1");
  const auto preflight = std::get<HttpAnswer>(gateRequest(head("OPTIONS", {"127.0.0.1:8080"}, {origin}), 8080, allowed));
  EXPECT_EQ(preflight.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(preflight.header("Vary"), "Origin");
}

TEST(GateTest, AnswerBodies) {
  const auto redirect = replyAnswer(Reply{*URL::parse("https://idp.example/cb?code=%221%22")}, "http://o");
  EXPECT_EQ(redirect.body, R"({"redirect":"https://idp.example/cb?code=%221%22"})");
  EXPECT_EQ(replyAnswer(Reply{std::string("say \"no\"")}, "http://o").body, R"({"error":"say \"no\""})");
  EXPECT_EQ(redirect.header("Content-Type"), "application/json");
  EXPECT_EQ(redirect.header("Cache-Control"), "no-store");
  EXPECT_EQ(redirect.header("Access-Control-Allow-Origin"), "http://o");
  EXPECT_EQ(replyAnswer(Reply{std::string("bad \xff")}, "http://o").body, "{\"error\":\"bad \xEF\xBF\xBD\"}");
}

TEST(HttpWebServerTest, BindFailureIsSynchronousAndTheNextPortServes) {
  HeldPort held;
  HttpWebServer::Options four;
  four.maxConnections = 4;
  HttpWebServer server(four);
  std::atomic<int> handled = 0;
  auto handler = [&](Request request) {
    ++handled;
    request.handleUrlRequest().success(*URL::parse("https://idp.example/ok"));
  };
  EXPECT_FALSE(server.start(held.port, allowed, handler));
  const std::uint16_t port = freePort();
  ASSERT_TRUE(server.start(port, allowed, handler));

  httplib::Client client("127.0.0.1", port);
  auto ok = client.Get("/sign?x=1", {{"Origin", "http://127.0.0.1:47810"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"redirect":"https://idp.example/ok"})");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:47810");

  auto wrong = client.Get("/sign", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  auto missing = client.Get("/sign");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 403);
  auto huge = client.Get("/sign", {{"Origin", "http://127.0.0.1:47810"}, {"X-Filler", std::string(9000, 'a')}});
  EXPECT_TRUE(!huge || huge->status >= 400);  // refused by the server, never handed over
  auto preflight = client.Options("/sign", {{"Origin", "http://127.0.0.1:47810"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(handled.load(), 1);
  EXPECT_TRUE(server.stop());
  EXPECT_FALSE(server.stop());
}

TEST(HttpWebServerTest, ManyParallelPagesAreEachAnsweredOnce) {
  HttpWebServer server;
  std::atomic<int> handled = 0;
  const std::uint16_t port = freePort();
  ASSERT_TRUE(server.start(port, allowed, [&](Request request) {
    ++handled;
    // Answered from elsewhere, as the store does on the main thread.
    std::thread([page = request.handleUrlRequest()] { page.failure("answer for " + page.url.absoluteString); }).detach();
  }));
  constexpr int pages = 200;
  std::atomic<int> good = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < pages; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(20);
      auto result = client.Get("/p" + std::to_string(i), {{"Origin", "http://127.0.0.1:47810"}});
      const std::string expected =
          "{\"error\":\"answer for http://127.0.0.1:" + std::to_string(port) + "/p" + std::to_string(i) + "\"}";
      if (result && result->status == 200 && result->body == expected) ++good;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), pages);
  EXPECT_EQ(handled.load(), pages);
}

TEST(HttpWebServerTest, StopAnswersPagesStillWaiting) {
  HttpWebServer::Options two;
  two.maxConnections = 2;
  HttpWebServer server(two);
  const std::uint16_t port = freePort();
  std::atomic<int> handled = 0;
  ASSERT_TRUE(server.start(port, allowed, [&](Request) { ++handled; }));
  std::string body;
  std::thread client([&] {
    httplib::Client c("127.0.0.1", port);
    if (auto r = c.Get("/wait", {{"Origin", "http://127.0.0.1:47810"}})) body = r->body;
  });
  while (handled.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(server.stop());
  client.join();
  EXPECT_EQ(body, R"({"error":"The agent is shutting down."})");
}


// ---- The server's limits, over raw sockets so that each byte is the test's ----

using namespace std::chrono_literals;

const std::string originLine = "Origin: http://127.0.0.1:47810\r\n";

struct Socket {
  int fd = -1;
  // `receiveBuffer`: a fixed, small receive buffer (set before connecting, so the window stays
  // small), for a client whose unread answer soon fills the way.
  explicit Socket(std::uint16_t port, int receiveBuffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  void send(std::string_view bytes) const { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads what arrives within `limit`: until the peer closes, or until one whole answer (header
  // and its Content-Length) is in when `oneAnswer`.
  std::string read(std::chrono::milliseconds limit = 3000ms, bool oneAnswer = true, bool* closed = nullptr) const {
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (oneAnswer) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto at = in.find("Content-Length: ");
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
          if (in.size() >= end + 4 + length) return in;
        }
      }
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return in;
      }
      in.append(buffer, static_cast<std::size_t>(n));
    }
    return in;
  }
  // Closes with a reset (RST) rather than an orderly end.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(std::exchange(fd, -1));
  }
  // True when the server has closed this connection within `limit`.
  bool closedWithin(std::chrono::milliseconds limit) const {
    bool closed = false;
    read(limit, false, &closed);
    return closed;
  }
};

std::string get(std::uint16_t port, const std::string& target, const std::string& extra = originLine) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

int statusOf(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }

// A server whose pages are answered by the test (or never).
struct Serving {
  explicit Serving(HttpWebServer::Options options = {}) : server(std::move(options)) {
    EXPECT_TRUE(server.start(port, allowed, [this](Request request) {
      std::lock_guard lock(mutex);
      pages.push_back(request.handleUrlRequest());
    }));
  }
  std::size_t handed() {
    std::lock_guard lock(mutex);
    return pages.size();
  }
  void answerAll() {
    std::lock_guard lock(mutex);
    for (auto& page : pages) page.success(*URL::parse("https://idp.example/ok"));
  }
  bool waitForHanded(std::size_t count, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (handed() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  const std::uint16_t port = freePort();
  HttpWebServer server;
  std::mutex mutex;
  std::vector<HandleUrlRequest> pages;
};

// Each refusal is answered before any body is read, and closes the connection.
TEST(HttpLimitsTest, RefusalsAnswerAndClose) {
  Serving s;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"POST /sign HTTP/1.1\r\n" + host + originLine + "Content-Length: 8388608\r\n\r\n", 413},
      {"POST /sign HTTP/1.1\r\n" + host + originLine + "Transfer-Encoding: chunked\r\n\r\n", 400},
      {"POST /sign HTTP/1.1\r\n" + host + originLine + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"GET /sign HTTP/1.1\r\n" + host + "X-Filler: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"GET /sign HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", 403},
      {"DELETE /sign HTTP/1.1\r\n" + host + originLine + "\r\n", 405},
      {"NONSENSE\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Socket client(s.port);
    client.send(c.request);
    const std::string answer = client.read();
    EXPECT_EQ(statusOf(answer), c.status) << c.request.substr(0, 40);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(client.closedWithin(2000ms)) << c.status;
  }
  EXPECT_EQ(s.handed(), 0u);
}

// A POST refused with 403 whose body is itself a whole allowed sign-in request: the body is never
// read as a request.
TEST(HttpLimitsTest, ARefusedRequestsBodyNeverBecomesARequest) {
  Serving s;
  const std::string inner = get(s.port, "/smuggled");
  Socket client(s.port);
  client.send("POST /sign HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
              "\r\nOrigin: http://evil.example\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner);
  EXPECT_EQ(statusOf(client.read()), 403);
  EXPECT_TRUE(client.closedWithin(2000ms));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.handed(), 0u);
}

// After a request that passed and whose body was read whole, the connection serves the next one.
TEST(HttpLimitsTest, KeepAliveAfterAPassedRequestAndIdleConnectionsClose) {
  HttpWebServer::Options options;
  options.idleLimit = 300ms;
  Serving s(options);
  Socket client(s.port);
  client.send("OPTIONS /sign HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n" + originLine +
              "Content-Length: 2\r\n\r\nab");
  const std::string preflight = client.read();
  EXPECT_EQ(statusOf(preflight), 204);
  EXPECT_NE(preflight.find("Connection: keep-alive"), std::string::npos);
  client.send(get(s.port, "/sign?n=2"));
  ASSERT_TRUE(s.waitForHanded(1));
  s.answerAll();
  const std::string answer = client.read();
  EXPECT_EQ(statusOf(answer), 200);
  EXPECT_NE(answer.find(R"({"redirect":"https://idp.example/ok"})"), std::string::npos);
  // Idle after its answer: closed after the idle limit.
  EXPECT_TRUE(client.closedWithin(2000ms));
}

// A client that sends one header byte at a time is closed at the header deadline, however
// steadily it sends.
TEST(HttpLimitsTest, AHeaderTrickledByteByByteIsCutAtTheDeadline) {
  HttpWebServer::Options options;
  options.headerDeadline = 400ms;
  Serving s(options);
  Socket client(s.port);
  const std::string request = get(s.port, "/slow");
  const auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    client.send(request.substr(i, 1));
    pollfd entry{client.fd, POLLIN, 0};
    closed = ::poll(&entry, 1, 50) > 0;
  }
  EXPECT_TRUE(closed || client.closedWithin(1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2000ms);
  EXPECT_EQ(s.handed(), 0u);
}

// At the cap, the oldest connection without a whole header makes room for a new one; only when
// every slot holds a waiting page is a newcomer told 503.
TEST(HttpLimitsTest, AtTheCapTheOldestSilentConnectionGoesAndFullPagesGet503) {
  HttpWebServer::Options options;
  options.maxConnections = 4;
  Serving s(options);
  std::vector<Socket> silent;
  for (int i = 0; i < 4; ++i) silent.emplace_back(s.port);
  std::this_thread::sleep_for(50ms);
  Socket page(s.port);
  page.send(get(s.port, "/real"));
  ASSERT_TRUE(s.waitForHanded(1));
  EXPECT_TRUE(silent[0].closedWithin(1000ms));
  std::vector<Socket> pages;
  for (int i = 0; i < 3; ++i) {
    pages.emplace_back(s.port);
    pages.back().send(get(s.port, "/p" + std::to_string(i)));
  }
  ASSERT_TRUE(s.waitForHanded(4));
  Socket late(s.port);
  late.send(get(s.port, "/late"));
  const std::string refused = late.read();
  EXPECT_EQ(statusOf(refused), 503);
  EXPECT_NE(refused.find(std::string(overCapacityText)), std::string::npos);
  s.answerAll();
  EXPECT_EQ(statusOf(page.read()), 200);
}

// Pages waiting for their answers hold no thread: a refusal and a preflight are answered at once.
TEST(HttpLimitsTest, WaitingPagesDoNotDelayOtherAnswers) {
  Serving s;
  std::vector<Socket> waiting;
  for (int i = 0; i < 64; ++i) {
    waiting.emplace_back(s.port);
    waiting.back().send(get(s.port, "/w" + std::to_string(i)));
  }
  ASSERT_TRUE(s.waitForHanded(64));
  const auto begin = std::chrono::steady_clock::now();
  Socket forbidden(s.port);
  forbidden.send(get(s.port, "/x", "Origin: http://evil.example\r\n"));
  EXPECT_EQ(statusOf(forbidden.read()), 403);
  Socket preflight(s.port);
  preflight.send("OPTIONS /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n" + originLine + "\r\n");
  EXPECT_EQ(statusOf(preflight.read()), 204);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms);
  EXPECT_EQ(s.server.counts().waiting, 64u);
}

// Run by the caller's own loop (here the test's thread): requests reach the handler on that
// thread; an answer given there between steps goes out at once; a request pipelined behind an
// answer is handed over in a step of its own, never inside the code that answers; deadlines still
// fire; stop() ends the watching.
TEST(HttpWebServerTest, RunsOnTheCallersOwnLoop) {
  int descriptor = -1;
  std::function<void()> step;
  bool watching = false;
  HttpWebServer::Options options;
  options.headerDeadline = 300ms;
  options.watch = [&](int fd, std::function<void()> run) -> std::function<void()> {
    descriptor = fd;
    step = std::move(run);
    watching = true;
    return [&] { watching = false; };
  };
  HttpWebServer server(options);
  const std::uint16_t port = freePort();
  std::vector<HandleUrlRequest> pages;
  bool answering = false;
  bool nested = false;
  bool elsewhere = false;
  const auto self = std::this_thread::get_id();
  ASSERT_TRUE(server.start(port, allowed, [&](Request request) {
    nested = nested || answering;
    elsewhere = elsewhere || std::this_thread::get_id() != self;
    pages.push_back(request.handleUrlRequest());
  }));
  ASSERT_TRUE(watching);
  const auto runUntil = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 3000ms;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{descriptor, POLLIN, 0};
      if (::poll(&entry, 1, 10) > 0) step();
    }
    return done();
  };
  const auto answer = [&](std::size_t index) {
    answering = true;
    pages[index].success(*URL::parse("https://idp.example/" + std::to_string(index)));
    answering = false;
  };

  Socket client(port);
  client.send(get(port, "/one"));
  ASSERT_TRUE(runUntil([&] { return pages.size() == 1; }));
  answer(0);
  EXPECT_NE(client.read(1000ms).find("https://idp.example/0"), std::string::npos);  // no step in between

  client.send(get(port, "/two") + get(port, "/three"));
  ASSERT_TRUE(runUntil([&] { return pages.size() == 2; }));
  answer(1);
  ASSERT_TRUE(runUntil([&] { return pages.size() == 3; }));
  EXPECT_NE(client.read(1000ms).find("https://idp.example/1"), std::string::npos);
  answer(2);
  EXPECT_NE(client.read(1000ms).find("https://idp.example/2"), std::string::npos);
  EXPECT_FALSE(nested);
  EXPECT_FALSE(elsewhere);

  Socket silent(port);
  EXPECT_TRUE(runUntil([&] { return silent.closedWithin(5ms); }));
  EXPECT_TRUE(server.stop());
  EXPECT_FALSE(watching);
}

// Out of descriptors (EMFILE), the server stays up: it closes the oldest connection that has sent
// no whole request to take the new one, and when every connection holds a page it waits until one
// frees a descriptor. Runs in a child process of its own, whose descriptor limit it lowers, and
// ends it with the outcome.
[[noreturn]] void serveOutOfDescriptors() {
  // Failures are told on the standard error, which the death test shows.
  bool failed = false;
  const auto check = [&](bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "failed: %s\n", what);
    failed = failed || !ok;
  };
  const rlimit low{64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
  HttpWebServer::Options options;
  options.headerDeadline = 10s;
  options.idleLimit = 10s;
  Serving s(options);
  // Every free descriptor is taken, then as many as a step needs are given back.
  std::vector<int> fillers;
  const auto exhaust = [&] {
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  };
  exhaust();
  const auto release = [&](std::size_t count) {
    for (std::size_t i = 0; i < count && !fillers.empty(); ++i) {
      ::close(fillers.back());
      fillers.pop_back();
    }
  };
  const auto connections = [&](std::size_t count) {
    for (int i = 0; i < 300 && s.server.counts().connections != count; ++i) std::this_thread::sleep_for(10ms);
    return s.server.counts().connections == count;
  };
  // Two silent connections, and then no descriptor left: a third makes the oldest go.
  release(4);
  Socket first(s.port);
  Socket second(s.port);
  check(connections(2), "connections(2)");
  exhaust();
  release(1);
  Socket third(s.port);
  check(first.closedWithin(2000ms), "first.closedWithin(2000ms)");
  third.send(get(s.port, "/third"));
  check(s.waitForHanded(1), "s.waitForHanded(1)");
  // Every connection holds a page now: a newcomer waits until an answer frees a slot.
  second.send(get(s.port, "/second"));
  check(s.waitForHanded(2), "s.waitForHanded(2)");
  exhaust();
  release(1);
  Socket fourth(s.port);
  fourth.send(get(s.port, "/fourth"));
  std::this_thread::sleep_for(300ms);
  check(s.handed() == 2u, "s.handed() == 2u");
  s.answerAll();
  check(statusOf(third.read()) == 200, "statusOf(third.read()) == 200");
  check(s.waitForHanded(3), "s.waitForHanded(3)");
  s.answerAll();
  check(statusOf(fourth.read()) == 200, "statusOf(fourth.read()) == 200");
  std::_Exit(failed ? 1 : 0);
}

// ---- What became of each page's request ----

TEST(PageEventTest, Lines) {
  using Kind = PageEvent::Kind;
  const struct {
    PageEvent event;
    std::string line;
  } cases[] = {
      {{Kind::handedOver, 7, "/self-issue", {}}, "Page request 7 for /self-issue handed over."},
      {{Kind::written, 7, "/self-issue", {}}, "Page request 7: its answer was written whole."},
      {{Kind::closedByPage, 8, "/self-issue", {}}, "Page request 8: the page closed its connection before the answer came."},
      {{Kind::notWritten, 9, "/self-issue", "the write deadline passed"},
       "Page request 9: its answer could not be written (the write deadline passed)."},
  };
  for (const auto& c : cases) EXPECT_EQ(pageEventLine(c.event), c.line);
}

// The lines a server tells of its pages, gathered from its loop's thread.
struct PageLines {
  std::function<void(const PageEvent&)> sink() {
    return [this](const PageEvent& event) {
      std::lock_guard lock(mutex);
      lines.push_back(pageEventLine(event));
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
  bool waitFor(const std::string& line, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto now = all();
      if (std::find(now.begin(), now.end(), line) != now.end()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::mutex mutex;
  std::vector<std::string> lines;
};

const std::string secretTarget = "/self-issue?nonce=N0nceSecret&redirect_uri=https%3A%2F%2Fidp.example%2Fcb";

// A refusal and a preflight tell nothing; a page that reads its answer is handed over and then
// written whole; a page that hangs up first is handed over and then closed; a kept-alive
// connection's idle time and the server's stop tell nothing more. No line shows the query.
TEST(PageEventTest, EachPageRequestIsToldFromHandOverToItsEnd) {
  PageLines told;
  HttpWebServer::Options options;
  options.pageEvents = told.sink();
  Serving s(options);

  Socket forbidden(s.port);
  forbidden.send(get(s.port, secretTarget, "Origin: http://evil.example\r\n"));
  EXPECT_EQ(statusOf(forbidden.read()), 403);
  Socket preflight(s.port);
  preflight.send("OPTIONS " + secretTarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n" +
                 originLine + "\r\n");
  EXPECT_EQ(statusOf(preflight.read()), 204);

  Socket reader(s.port);
  reader.send(get(s.port, secretTarget));
  ASSERT_TRUE(s.waitForHanded(1));
  s.answerAll();
  EXPECT_EQ(statusOf(reader.read()), 200);
  EXPECT_TRUE(told.waitFor("Page request 1: its answer was written whole."));

  {
    Socket leaver(s.port);
    leaver.send(get(s.port, secretTarget));
    ASSERT_TRUE(s.waitForHanded(2));
  }
  EXPECT_TRUE(told.waitFor("Page request 2: the page closed its connection before the answer came."));

  EXPECT_TRUE(s.server.stop());  // the loop has ended: what it told is all there is
  const std::vector<std::string> expected = {
      "Page request 1 for /self-issue handed over.",
      "Page request 1: its answer was written whole.",
      "Page request 2 for /self-issue handed over.",
      "Page request 2: the page closed its connection before the answer came.",
  };
  EXPECT_EQ(told.all(), expected);
}

// A page that reads nothing of a large answer: the answer is told as not written, whether the
// write deadline passes, the page resets its connection, or the server stops first.
TEST(PageEventTest, AnAnswerThatCannotGoOutWholeIsToldWhy) {
  enum class End { deadline, reset, stop };
  const struct {
    End end;
    std::set<std::string> reasons;  // any one of them
  } cases[] = {
      {End::deadline, {"the write deadline passed"}},
      // Told by the next send (either error, as the kernel has it), or by the hang-up itself.
      {End::reset,
       {std::strerror(ECONNRESET), std::strerror(EPIPE), "the page closed its connection"}},
      {End::stop, {"the server stopped before it was sent"}},
  };
  // Far more than the way between the two ends holds: both buffers are kept small below.
  const std::string answer(std::size_t(1) << 20, 'x');
  for (const auto& c : cases) {
    PageLines told;
    HttpWebServer::Options options;
    options.pageEvents = told.sink();
    // Each connection's send buffer is kept small (the kernel would grow it to megabytes).
    options.admit = [](int socket) {
      const int small = 4096;
      ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      return true;
    };
    // The write deadline is the header deadline: short where the test waits for it.
    if (c.end == End::deadline) options.headerDeadline = 500ms;
    Serving s(options);
    Socket stalled(s.port, 4096);
    stalled.send(get(s.port, secretTarget));
    ASSERT_TRUE(s.waitForHanded(1));
    {
      std::lock_guard lock(s.mutex);
      s.pages.front().failure(answer);
    }
    // Out of the waiting state: the answer is going out.
    const auto deadline = std::chrono::steady_clock::now() + 5000ms;
    while (s.server.counts().waiting != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    if (c.end == End::reset) stalled.reset();
    if (c.end == End::stop) {
      EXPECT_TRUE(s.server.stop());
    }
    const std::string prefix = "Page request 1: its answer could not be written (";
    std::string reason;
    const auto until = std::chrono::steady_clock::now() + 5000ms;
    while (reason.empty() && std::chrono::steady_clock::now() < until) {
      for (const auto& line : told.all()) {
        if (line.starts_with(prefix)) reason = line.substr(prefix.size(), line.size() - prefix.size() - 2);
      }
      if (reason.empty()) std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(c.reasons.count(reason), 1u) << static_cast<int>(c.end) << ": " << reason;
    (void)s.server.stop();
    const std::vector<std::string> expected = {"Page request 1 for /self-issue handed over.",
                                               prefix + reason + ")."};
    EXPECT_EQ(told.all(), expected) << static_cast<int>(c.end);
  }
}

TEST(HttpLimitsDeathTest, OutOfDescriptorsTheServerMakesRoomAndServesAgain) {
#if defined(CORVANE_ADDRESS_SANITIZER)
  // The UndefinedBehaviorSanitizer that goes with it opens a pipe to check a pointer's memory,
  // and reports a false fault when no descriptor is left.
  GTEST_SKIP() << "needs free descriptors under the AddressSanitizer and UndefinedBehaviorSanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serveOutOfDescriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent
