// The retirement check through the live HTTP client, against a server on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>

#include "TempDir.h"
#include "TestServer.h"
#include "platform/nexal/LiveNexal.h"

namespace platform::nexal {
namespace {

// Runs retirement checks end to end: a core made with the live HTTP getter fetches from a local
// server, and the parsed reply or the error is compared. check turns the callback into a return
// value by blocking on a future; its lambda may hold the promise by reference because get() keeps
// this frame alive until the value is set.
std::expected<CheckRetireResponse, BridgeError> check(Nexal& core, const std::string& url) {
  std::promise<std::expected<CheckRetireResponse, BridgeError>> promise;
  core.checkRetirement(url, [&](auto result) { promise.set_value(std::move(result)); });
  return promise.get_future().get();
}

TEST(RetirementCheck, LiveClientGetsTheSwitch) {
  http::testing::TestServer server;
  server.server().Get("/switch", [&](const httplib::Request& request, httplib::Response& response) {
    server.record(request);
    response.set_content(R"({"version":4,"isRetired":true,"reason":"too old","infoURL":"https://info.example"})",
                         "application/json");
  });
  server.server().Get("/missing", [&](const httplib::Request& request, httplib::Response& response) {
    server.record(request);
    response.status = 404;
  });
  testing::TempDir temp;
  LocalNexalOptions options;
  options.storePath = temp.path() / "core.db";
  options.httpGet = liveHttpGet();
  auto core = LocalNexal::make(options);
  EXPECT_EQ(check(*core, server.url("/switch")), (CheckRetireResponse{4, true, "too old", "https://info.example"}));
  auto missing = check(*core, server.url("/missing"));
  // Must stop here on success, because error() may not be called on an expected that holds a
  // value.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().localizedDescription(), "checkRetirement: HTTP status 404");
  // One request for each check so far: the 404 was not retried.
  EXPECT_EQ(server.received().size(), 2u);
  EXPECT_FALSE(check(*core, "http://127.0.0.1:" + std::to_string(http::testing::refusedPort()) + "/switch"));
  LocalNexal::shutdown(options.storePath);
}

}  // namespace
}  // namespace platform::nexal
