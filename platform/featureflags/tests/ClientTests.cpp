// The live client against a flag service on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "FlagServer.h"
#include "platform/featureflags/FeatureFlags.h"
#include "platform/foundation/InfoDictionary.h"

namespace platform::featureflags {
namespace {

using namespace std::chrono_literals;
using testing::dataFile;
using testing::eventually;
using testing::FlagServer;
using testing::onFeature;

// Runs the client built by makeLiveClient against an HTTP server inside the test process. A test
// sets the server's next answers with serve, starts a client either by download or from bytes it
// passes in, then checks the client's results and the requests the server recorded. The client
// works on a thread of its own, so later effects are awaited with eventually instead of being
// checked at once. The last test needs no server and compares the configured endpoint with the
// info dictionary.
class ClientTest : public ::testing::Test {
 protected:
  // The default interval of an hour keeps repeat polls out of a test; tests about polling pass
  // 1ms.
  std::shared_ptr<Client> client(std::chrono::milliseconds interval = 1h, std::string sdkKey = "key-1") {
    return makeLiveClient(Options{server.base(), std::move(sdkKey), interval, 2s, nullptr});
  }
  // Starts asynchronously and waits for the completion.
  static std::expected<std::string, Error> startAsync(Client& c, std::chrono::milliseconds timeout = 2s) {
    // get() has no time limit of its own, so a completion that never runs hangs the test instead
    // of failing it.
    std::promise<std::expected<std::string, Error>> promise;
    c.startAsync(timeout, [&](std::expected<std::string, Error> result) { promise.set_value(std::move(result)); });
    return promise.get_future().get();
  }

  // A fixture member is destroyed after the test body's locals, so the server is still there while
  // a client held in the body shuts down.
  FlagServer server;
};

TEST_F(ClientTest, DownloadsTheDataFileWithinTheTimeOutAndAnswersFromIt) {
  // The second feature has a full rollout but is disabled, so its absence from the enabled list
  // below shows that 100 percent does not override the switch.
  const auto file = dataFile(1, onFeature("new_halvex", R"({"color":"red"})") + "," +
                                    R"("trusted_authentication":{"enabled":false,"rolloutPercent":100})");
  // The inner quotes belong to the ETag: the server compares If-None-Match with this whole string.
  server.serve(file, 200, "\"r1\"");
  auto c = client();
  const auto result = startAsync(*c);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, file);
  EXPECT_EQ(server.received().at(0).path, "/datafiles/key-1.json");
  EXPECT_EQ(c->enabledFeatures("u", {}), std::vector<std::string>{"new_halvex"});
  // The result has two levels: the outer one fails for a key the data file lacks, the inner one
  // may hold no text.
  const auto variables = c->allFeatureVariables("new_halvex", "u", {});
  ASSERT_TRUE(variables.has_value());
  EXPECT_EQ(variables->value_or(""), R"({"color":"red"})");
  EXPECT_EQ(c->allFeatureVariables("missing", "u", {}).error().kind, Error::Kind::unknownFeature);
}

TEST_F(ClientTest, ASlowServerFailsTheStartWithATimeOut) {
  server.serve(dataFile(1, onFeature("f")));
  // Must come before the start, or the answer could arrive within the 50 ms.
  server.hold();
  auto c = client();
  const auto result = startAsync(*c, 50ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "The data file download timed out");
  EXPECT_TRUE(c->enabledFeatures("u", {}).empty());
  // Lets the waiting handler finish before the client is destroyed; the release in the server's
  // destructor would come only afterwards.
  server.release();
}

TEST_F(ClientTest, BadDownloadsFailTheStartWithAText) {
  // The bytes C3 28 are ill-formed because C3 opens a two-byte sequence and 28 cannot continue it.
  // For the redirect the server adds a Location header, so a message naming 302 shows that the
  // client reports the redirect and does not follow it.
  const struct {
    std::string name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"invalid JSON", "{", 200, "Invalid data file: not well-formed UTF-8 JSON"},
      {"invalid UTF-8", dataFile(1, "\"f\xc3\x28\":{\"enabled\":true,\"rolloutPercent\":1}"), 200,
       "Invalid data file: not well-formed UTF-8 JSON"},
      {"wrong type", dataFile(1, R"("f":{"enabled":1,"rolloutPercent":1})"), 200,
       "Invalid data file: feature \"f\" has no Boolean \"enabled\""},
      {"unknown version", R"({"version":9})", 200, "Invalid data file: unsupported version 9"},
      {"over 1 MiB", std::string(DataFile::kMaxBytes + 1, ' '), 200, "The data file download failed: too large"},
      {"server error", "", 503, "The data file download failed with status 503"},
      {"redirect", "", 302, "The data file download failed with status 302"},
      {"not modified with nothing loaded", "", 304, "The service answered 304 without a data file"},
  };
  for (const auto& c : cases) {
    // No ETag is set, so the server skips its own 304 branch and sends the table's status as it
    // is. A new client per case has no file left from an earlier one.
    server.serve(c.body, c.status);
    auto flags = client();
    const auto result = startAsync(*flags);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_TRUE(flags->enabledFeatures("u", {}).empty()) << c.name;
  }
}

TEST_F(ClientTest, PollingAppliesANewerFileAndTellsTheListeners) {
  server.serve(dataFile(1, onFeature("a")), 200, "\"r1\"");
  // Declared before the client, so they outlive its worker.
  std::mutex mutex;
  std::vector<std::string> heard;
  auto c = client(1ms);
  // Registered before the start, yet heard must stay empty afterwards: the first file goes to the
  // completion, not to the listeners.
  ASSERT_TRUE(c->addDataFileListener([&](const std::string& bytes) {
    std::lock_guard lock(mutex);
    heard.push_back(bytes);
  }));
  ASSERT_TRUE(startAsync(*c).has_value());
  // The same file again is answered 304: the ETag travels and nothing changes.
  ASSERT_TRUE(eventually([&] { return server.count("GET") >= 3; }));
  // Request 0 is the starting download, when no ETag is known yet. The size is read again each
  // round, so polls that arrive during the loop are checked too.
  for (std::size_t i = 1; i < server.received().size(); ++i) {
    EXPECT_EQ(server.received()[i].headers.find("If-None-Match")->second, "\"r1\"");
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(heard.empty());
  }

  const auto newer = dataFile(2, onFeature("b"));
  server.serve(newer, 200, "\"r2\"");
  ASSERT_TRUE(eventually([&] { return c->enabledFeatures("u", {}) == std::vector<std::string>{"b"}; }));
  // A separate wait, because the new configuration can be visible to callers before the listener
  // has run on the worker.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return heard.size() == 1;
  }));
  EXPECT_EQ(heard.at(0), newer);
}

TEST_F(ClientTest, BadPolledFilesKeepTheLastGoodConfiguration) {
  // Revision 5 is the mark to beat: below, revision 4 and another file with revision 5 are both
  // refused, so only a higher revision replaces the loaded one.
  const auto good = dataFile(5, onFeature("a"));
  std::atomic<int> heard{0};
  auto c = client(1ms);
  c->addDataFileListener([&](const std::string&) { ++heard; });
  ASSERT_TRUE(c->start(good, false, true).has_value());
  for (const auto& [body, status] : std::vector<std::pair<std::string, int>>{
           {"not json", 200}, {"", 500}, {"", 301}, {dataFile(4, onFeature("older")), 200},
           {dataFile(5, onFeature("same revision")), 200}, {std::string(DataFile::kMaxBytes + 1, '{'), 200}}) {
    server.serve(body, status);
    // Taken after serve, so the next request is sure to get the new body, and the one after it
    // shows that the client is done with that body. With seen at 7, GET 8 carries the bad file and
    // GET 9 proves it was handled.
    const auto seen = server.count("GET");
    ASSERT_TRUE(eventually([&] { return server.count("GET") >= seen + 2; })) << body.substr(0, 20);
    EXPECT_EQ(c->enabledFeatures("u", {}), std::vector<std::string>{"a"}) << body.substr(0, 20);
  }
  EXPECT_EQ(heard.load(), 0);
}

TEST_F(ClientTest, StartingFromAFileDownloadsNothingAtOnce) {
  auto c = client(1h);
  // A refused file leaves the client unstarted, so the next start succeeds; only the one after
  // that fails as a repeat.
  EXPECT_EQ(c->start("{", false, true).error().kind, Error::Kind::invalidDataFile);
  ASSERT_TRUE(c->start(dataFile(1, onFeature("a")), false, true).has_value());
  EXPECT_EQ(c->start(dataFile(1, onFeature("a")), false, true).error().message, "Client already started");
  EXPECT_EQ(c->enabledFeatures("u", {}), std::vector<std::string>{"a"});
  // The worker handles its work in order: had it downloaded at once, the GET would come first.
  ASSERT_TRUE(c->track("tapped", "u").has_value());
  ASSERT_TRUE(eventually([&] { return server.count("POST") == 1; }));
  EXPECT_EQ(server.count("GET"), 0u);
}

TEST_F(ClientTest, TrackPostsKnownEventsAndRefusesUnknownOnes) {
  auto c = client();
  EXPECT_EQ(c->track("tapped", "u").error().message, "Client not started");
  // The features are empty because track looks only for the event key in the file's events list.
  ASSERT_TRUE(c->start(dataFile(3, "", R"(["tapped"])"), false, false).has_value());
  const auto unknown = c->track("other", "u");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "Unknown event key: other");
  ASSERT_TRUE(c->track("tapped", "instance-1", {{"platform", "linux\xff"}}).has_value());
  ASSERT_TRUE(eventually([&] { return server.count("POST") == 1; }));
  // The first request recorded is already the accepted event, so the refused one sent nothing
  // before it.
  const auto received = server.received().at(0);
  EXPECT_EQ(received.path, "/events");
  const auto body = nlohmann::json::parse(received.body);
  EXPECT_EQ(body["eventKey"], "tapped");
  EXPECT_EQ(body["userId"], "instance-1");
  // Copied from the loaded data file, which ties an event to the configuration in force.
  EXPECT_EQ(body["revision"], 3);
  EXPECT_EQ(body["attributes"]["platform"], "linux\xEF\xBF\xBD");  // ill-formed UTF-8 replaced
}

TEST_F(ClientTest, WithoutEndpointOrSdkKeyTheClientIsOffAndSendsNothing) {
  // The first options lack the endpoint, the second the SDK key; both give the same error. The 1ms
  // interval would soon expose a client that polled anyway.
  for (const auto& options : {Options{"", "key", 1ms, 1s, nullptr}, Options{server.base(), "", 1ms, 1s, nullptr}}) {
    auto c = makeLiveClient(options);
    std::optional<std::expected<std::string, Error>> result;
    c->startAsync(1s, [&](std::expected<std::string, Error> r) { result = std::move(r); });
    ASSERT_TRUE(result.has_value());  // answered at once, on this thread
    EXPECT_EQ(result->error().message, "No endpoint configured");
    EXPECT_EQ(c->start(dataFile(1, ""), false, true).error().message, "No endpoint configured");
    EXPECT_EQ(c->track("tapped", "u").error().kind, Error::Kind::noEndpoint);
    c->close();
  }
  // Checked after both clients are closed, so no request can still be on its way.
  EXPECT_TRUE(server.received().empty());
}

TEST(EndpointTest, ComesFromTheInfoDictionaryWhereEveryChannelLeavesItEmpty) {
  const auto* value = foundation::InfoDictionary::find("CORVANE_FEATURE_FLAGS_URL");
  ASSERT_NE(value, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::string>(*value));
  // Compares two readings instead of a fixed text, so the test holds for whatever string the
  // dictionary carries.
  EXPECT_EQ(endpointFromInfo(), std::get<std::string>(*value));
}

}  // namespace
}  // namespace platform::featureflags
