/*
 * Runs the live client against real sockets on the loopback interface. The fixture registers
 * routes on a local HTTP server, and its tests check headers, bodies, the size cap, sinks and
 * redirects through them. The remaining tests need no such server: they use unsupported URLs, a
 * refused port, or a bare listening socket that stays silent. The test of stopSending() runs in a
 * child process, because the stop cannot be undone and would make later sends fail.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "TestServer.h"
#include "platform/http/Http.h"

namespace platform::http {
namespace {

using testing::TestServer;

class HttpClientTest : public ::testing::Test {
 protected:
  // Registers the routes anew for each test, as gtest builds a fresh fixture, and so a fresh
  // TestServer, every time.
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/echo", [this](const httplib::Request& request, httplib::Response& response) {
      server_.record(request);
      // Returns the request's X-Token as X-Seen, so one exchange proves that headers travel in
      // both directions.
      response.set_header("X-Seen", request.get_header_value("X-Token"));
      response.set_content("hello", "text/plain");
    });
    s.Post("/echo", [this](const httplib::Request& request, httplib::Response& response) {
      server_.record(request);
      response.status = 201;
      response.set_content(request.body, "application/json");
    });
    s.Get("/missing", [this](const httplib::Request& request, httplib::Response& response) {
      server_.record(request);
      response.status = 404;
      response.set_content("no such thing", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& response) {
      // The 4096 bytes are the figure that the tests of the cap set their limits around.
      response.set_content(std::string(4096, 'x'), "text/plain");
    });
    s.Get("/hop", [this](const httplib::Request&, httplib::Response& response) {
      // An absolute URL on this same server, so the redirect keeps its scheme and may be followed.
      response.set_redirect(server_.url("/echo"));
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("file:///etc/passwd");
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("ftp://127.0.0.1/x");
    });
  }

  TestServer server_;
  std::shared_ptr<Client> client_ = liveClient();
};

TEST_F(HttpClientTest, GetSendsHeadersAndReturnsStatusHeadersAndBody) {
  const auto response = client_->send(Request::get(server_.url("/echo"), {{"X-Token", "abc"}}));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
  // Asks in lower case for a header the server set as "X-Seen", which covers the lookup without
  // regard to case.
  EXPECT_EQ(response->header("x-seen"), "abc");
  EXPECT_EQ(response->header("X-Absent"), std::nullopt);
}

TEST_F(HttpClientTest, PostSendsTheBody) {
  const auto response = client_->send(Request::post(server_.url("/echo"), R"({"a":1})",
                                                    {{"Content-Type", "application/json"}}));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"a":1})");
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].body, R"({"a":1})");
}

TEST_F(HttpClientTest, AnErrorStatusIsAnAnswerNotAnError) {
  const auto response = client_->send(Request::get(server_.url("/missing")));
  // A 404 still yields a Response; only a transfer without a usable answer yields an Error.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_FALSE(response->isSuccess());
  EXPECT_EQ(response->body, "no such thing");
}

TEST_F(HttpClientTest, AnswerLargerThanTheCapFails) {
  auto request = Request::get(server_.url("/big"));
  // Exactly the size of the body: the cap is inclusive, so this passes, and one byte less fails.
  request.maxResponseBytes = 4096;
  EXPECT_TRUE(client_->send(request));
  request.maxResponseBytes = 4095;
  const auto response = client_->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Error::Kind::tooLarge);
}

// A body handed to a sink is not kept; the cap still counts it, and the sink may stop it.
TEST_F(HttpClientTest, ABodySinkTakesTheBodyAndMayStopIt) {
  auto request = Request::get(server_.url("/big"));
  std::string taken;
  request.bodySink = [&taken](std::string_view piece) {
    taken += piece;
    return true;
  };
  const auto whole = client_->send(request);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body.empty());
  EXPECT_EQ(taken, std::string(4096, 'x'));

  request.maxResponseBytes = 4095;
  // The sink still accepts everything here, so the failure can only come from the cap, which is
  // checked before a piece reaches the sink.
  EXPECT_EQ(client_->send(request).error().kind, Error::Kind::tooLarge);
  // The cap is raised again so that the next failure is the sink's doing and not the cap's.
  request.maxResponseBytes = 4096;
  request.bodySink = [](std::string_view) { return false; };
  EXPECT_EQ(client_->send(request).error().kind, Error::Kind::aborted);
}

TEST_F(HttpClientTest, RedirectsOnlyWithinTheSameScheme) {
  struct Row {
    std::string path;
    bool follow;
    // Each row sets either `status` or `error`; the loop takes an empty `status` to mean that
    // `error` holds a value.
    std::optional<long> status;
    std::optional<Error::Kind> error;
  };
  // The same /hop gives 200 when followed and the bare 302 when not. The other two point to file
  // and ftp, which the http-only protocol list refuses.
  const std::vector<Row> rows = {
      {"/hop", true, 200, std::nullopt},
      {"/hop", false, 302, std::nullopt},
      {"/to-file", true, std::nullopt, Error::Kind::redirect},
      {"/to-ftp", true, std::nullopt, Error::Kind::redirect},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto request = Request::get(server_.url(row.path));
    request.followRedirects = row.follow;
    const auto response = client_->send(request);
    if (row.status) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->status, *row.status);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, *row.error);
    }
  }
}

TEST(HttpClient, RequestsThatCannotBeMadeFailWithTheirKind) {
  struct Row {
    std::string url;
    Error::Kind kind;
  };
  // The first three are refused by the scheme check before any connection; "not a url" has no
  // scheme at all. Only the last reaches the network, where nothing accepts on the port.
  const std::vector<Row> rows = {
      {"file:///etc/passwd", Error::Kind::invalidRequest},
      {"ftp://127.0.0.1/", Error::Kind::invalidRequest},
      {"not a url", Error::Kind::invalidRequest},
      {"http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/", Error::Kind::connection},
  };
  for (const auto& row : rows) {
    const auto response = liveClient()->send(Request::get(row.url));
    ASSERT_FALSE(response) << row.url;
    EXPECT_EQ(response.error().kind, row.kind) << row.url << ": " << response.error().message;
  }
}

TEST(HttpClient, SilentServerTimesOut) {
  // A socket that listens but never answers: the connection is made, the answer never comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system for a free one; getsockname reads the chosen number back into
  // `address` for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  auto request = Request::get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  // Short, because the test waits this long in full; the kernel completes the connection without
  // an accept, so what runs out is the wait for an answer.
  request.timeout = std::chrono::milliseconds(50);
  const auto response = liveClient()->send(request);
  ::close(fd);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Error::Kind::timeout);
}

// Quitting ends a transfer that waits on a silent server, long before its own time-out, and every
// later send fails at once. Run in a child process (the stop holds for the rest of the process);
// its exit code says what went wrong.
int stopSendingChild() {
  // Each failure has its own exit code: 2 for the socket, 3 for the library, 4 for a transfer that
  // did not end, 5 for a wrong result in flight and 6 for a wrong later one.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) return 2;
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // Called before the sender thread starts, as initialize() demands.
  if (!initialize()) return 3;
  auto request = Request::get(url);
  // Far longer than the 20 seconds waited below, so a transfer that ends in time was ended by the
  // stop and not by its own time-out.
  request.timeout = std::chrono::minutes(1);
  std::promise<std::expected<Response, Error>> sent;
  auto answer = sent.get_future();
  std::thread sender([&] { sent.set_value(liveClient()->send(request)); });
  // The connection is made at once (the backlog takes it); the answer never comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stopSending();
  // Generous beside the roughly one second between libcurl's progress calls, so a slow machine
  // does not fail the test.
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return 4;
  sender.join();
  const auto inFlight = answer.get();
  // The socket is still listening at this point, so a refused connection cannot be what makes this
  // send fail.
  const auto later = liveClient()->send(Request::get(url));
  ::close(fd);
  if (inFlight || inFlight.error().kind != Error::Kind::aborted) return 5;
  if (later || later.error().kind != Error::Kind::aborted) return 6;
  return 0;
}

TEST(HttpClientDeathTest, StopSendingEndsTransfersInFlightAndRefusesNewOnes) {
  // In this style the child starts the test program afresh instead of continuing from a plain
  // fork, so it does not depend on threads or library state left by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::_Exit ends the child with the function's result as its status, running neither exit
  // handlers nor static destructors. Any code but 0 fails the test.
  EXPECT_EXIT(std::_Exit(stopSendingChild()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::http
