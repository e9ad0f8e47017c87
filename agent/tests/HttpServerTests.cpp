#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  HttpWebServer server(HttpWebServer::Options{4, std::chrono::seconds(5)});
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

TEST(HttpWebServerTest, ManyParallelPagesAreEachAnsweredOnceWithAPinnedPool) {
  HttpWebServer server(HttpWebServer::Options{8, std::chrono::seconds(10)});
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

TEST(HttpWebServerTest, StopFreesWorkersHeldByUnansweredPages) {
  HttpWebServer server(HttpWebServer::Options{2, std::chrono::seconds(30)});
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

}  // namespace
}  // namespace agent
