/*
 * Runs the agent's store and reducer against a fake server, app, log and event loop, then checks
 * the state and what the fakes recorded. A page's request enters through the fake server, reaches
 * the state once the test runs the loop, and goes on to the app as a posted or opened URL. The
 * app's answer returns as an action and finds its page by URL. Tests reach waits and time-outs by
 * advancing the fake loop, so they do not sleep. The tests at the end call the running-app helpers
 * and the reducer directly, without a store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "Fakes.h"
#include "agent/AppLink.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using shared::FlowType;
using ::testing::ElementsAre;
using testing::FakeAgent;

// A running application is taken for the agent's app only when its bundle identifier equals this
// one.
const BundleID appID("com.corvane.Corvane.test");

// An agent that has already gone through start-up when the constructor returns. The fake is
// declared before the store, so it is destroyed after it and is still there for the stop sent by
// the destructor.
struct Started {
  FakeAgent fake;
  // Optional so that it can be built in the constructor body, after the fake environment and the
  // configuration are in place.
  std::optional<AgentStore> store;

  // The ports in busy are those on which the fake server fails to start. With timeout left out, no
  // time-out is configured.
  explicit Started(const std::string& ports, std::vector<std::uint16_t> busy = {},
                   const std::string& origin = "http://127.0.0.1:47810", std::optional<std::string> timeout = {}) {
    fake.busyPorts = std::move(busy);
    fake.setCurrent();
    testing::installConfiguration(ports, origin, std::move(timeout));
    // makeAgentStore is given nothing here, so the fakes and settings must be installed before
    // this call. onInit then sets off the whole start-up, including the attempts to open ports.
    store.emplace(makeAgentStore());
    store->send(AgentAction::onInit(nullptr, Selector{"handleEvent:with:"}, Selector{"handleURLResponseEvent:"}));
  }
  // The server's handler reaches the store, which holds the server: a stop ends that loop.
  ~Started() { store->send(AgentAction::server(ServerLifecycleAction::stop())); }
  // Returns a copy of the state as it is now; call it again after each action.
  AgentState state() const { return store->getState(); }
  // Goes through the same parse as a real notification. The key decides the outcome:
  // redirectURLKey makes a success and errorMessageKey a failure.
  void answer(const std::string& url, const std::string& key, const std::string& value) {
    store->send(AgentAction::handleURLResponseFromNotification(
        HandleURLResponseNotification::parse(UserInfo{{"urlKey", url}, {key, value}})));
  }
};

TEST(AgentStartTest, RotatesPastABusyPortAndServesOnTheNext) {
  Started agent("8080,8081,8082", {8080});
  EXPECT_EQ(agent.fake.server->attempts, (std::vector<std::uint16_t>{8080, 8081}));
  EXPECT_EQ(agent.fake.server->servingPort, 8081);
  // A port leaves the list when it is tried, whether or not it works: 8080 failed, 8081 serves,
  // and only the untried 8082 is left.
  EXPECT_EQ(agent.state().ports.rawValue, std::vector<std::uint16_t>{8082});
  EXPECT_TRUE(agent.state().server.has_value());
  EXPECT_THAT(agent.fake.calls, ElementsAre("initializeSentry", "observeURLSchemeEvents", "observeHandleURLResponse"));
  const std::string origins = " for origins [http://127.0.0.1:47810]...";
  // Each attempt logs its opening line once, the failed one included.
  EXPECT_EQ(std::count(agent.fake.logLines.begin(), agent.fake.logLines.end(), "Opening web server on port 8080" + origins), 1);
  EXPECT_EQ(std::count(agent.fake.logLines.begin(), agent.fake.logLines.end(), "Opening web server on port 8081" + origins), 1);
}

TEST(AgentStartTest, NoPortsLogsTheActionsInOrderAndNoOpeningLine) {
  Started agent("");
  std::vector<std::string> cases;
  // Keeps the text before the first bracket, which is the action's case name. An opening line
  // would show up here as an extra entry and fail the exact match below.
  for (const auto& line : agent.fake.logLines) cases.push_back(line.substr(0, line.find('(')));
  EXPECT_THAT(cases, ElementsAre("onInit", "server", "server", "startServer", "serverFailedToStart"));
  EXPECT_EQ(agent.fake.logLines[1], "server(start(()))");
  EXPECT_EQ(agent.fake.logLines.back(), "serverFailedToStart(description(\"Ports exhausted\"))");
  EXPECT_TRUE(agent.fake.server->attempts.empty());
}

TEST(AgentStartTest, AllPortsBusyEndsInPortsExhausted) {
  Started agent("1,2", {1, 2});
  EXPECT_EQ(agent.fake.server->attempts, (std::vector<std::uint16_t>{1, 2}));
  // The last busy port empties the list, and the next try ends with the same error as a start with
  // no ports configured.
  EXPECT_TRUE(agent.state().ports.rawValue.empty());
  EXPECT_EQ(agent.fake.logLines.back(), "serverFailedToStart(description(\"Ports exhausted\"))");
}

TEST(AgentStopTest, StopAnswersWaitingPagesTellsTheAppAndStopsTheServerOnce) {
  Started agent("8080");
  auto page = agent.fake.server->request("http://127.0.0.1:8080/sign?a=1");
  auto answered = agent.fake.server->request("http://127.0.0.1:8080/sign?a=2");
  // Brings both requests into the state, so that the stop has entries to go through.
  agent.fake.loop->runUntilIdle();
  // Answered directly on the request, without an action, so the store is not told. The stop has to
  // notice by itself that this page no longer waits.
  answered.failure("answered by the server's own limit");
  agent.store->send(AgentAction::server(ServerLifecycleAction::stop()));
  EXPECT_EQ(testing::answerError(page), std::string(shuttingDownText));
  // Only the page the stop answered is one the app may still be working for.
  EXPECT_THAT(agent.fake.ended, ElementsAre("http://127.0.0.1:8080/sign?a=1"));
  EXPECT_EQ(agent.fake.server->stops, 1);
  EXPECT_FALSE(agent.state().server);
  // The first stop removed the server from the state, so a second one finds nothing to stop.
  // Started's destructor relies on this, since it sends a stop again.
  agent.store->send(AgentAction::server(ServerLifecycleAction::stop()));
  EXPECT_EQ(agent.fake.server->stops, 1);
}

TEST(AgentRequestTest, FirstURLWaitsForTheContinueSignalTheSecondGoesStraightToTheApp) {
  Started agent("8080");
  // The first entry has another identifier and must be passed over in the search for the app.
  agent.fake.running = {testing::app("other"), testing::app(appID.rawValue)};
  auto first = agent.fake.server->request("http://127.0.0.1:8080/one");
  agent.fake.loop->runUntilIdle();  // the hop to the main queue
  // The flag is set as soon as the first URL arrives, before that URL has been posted.
  EXPECT_TRUE(agent.state().didTellAppToOpen);
  EXPECT_EQ(agent.fake.continueSignals, 1);
  // Whether the app runs is not asked until the wait is over, so an app that starts during the
  // wait can still be found.
  EXPECT_EQ(agent.fake.runningQueries, 0);
  // The wait is 3 s: nothing is posted at 2999 ms, and the next millisecond completes it.
  agent.fake.loop->advanceBy(2999ms);
  EXPECT_TRUE(agent.fake.posted.empty());
  agent.fake.loop->advanceBy(1ms);
  EXPECT_THAT(agent.fake.posted, ElementsAre(std::pair<std::string, FlowType>("http://127.0.0.1:8080/one", FlowType::localhost)));

  auto second = agent.fake.server->request("http://127.0.0.1:8080/two");
  agent.fake.loop->runUntilIdle();
  EXPECT_EQ(agent.fake.continueSignals, 1);
  // Posted without advancing the clock, because only the first URL has to wait.
  EXPECT_EQ(agent.fake.posted.size(), 2u);
  // Posting does not remove a request. The entry stays until an answer comes for its URL.
  EXPECT_EQ(agent.state().requests.size(), 2u);

  agent.answer("http://127.0.0.1:8080/one", "redirectURLKey", "https://idp.example/done");
  agent.answer("http://127.0.0.1:8080/two", "errorMessageKey", "Denied");
  EXPECT_EQ(testing::answerRedirect(first), "https://idp.example/done");
  EXPECT_EQ(testing::answerError(second), "Denied");
  EXPECT_TRUE(agent.state().requests.empty());
}

// Requests are kept by URL, so there is room for one waiting page per URL. The older page is
// answered with replacedText instead of being left to hang, and the app's answer goes to the newer
// one.
TEST(AgentRequestTest, ASecondRequestForTheSameURLAnswersTheFirst) {
  Started agent("8080");
  agent.fake.running = {testing::app(appID.rawValue)};
  auto first = agent.fake.server->request("http://127.0.0.1:8080/same");
  auto second = agent.fake.server->request("http://127.0.0.1:8080/same");
  agent.fake.loop->runUntilIdle();
  EXPECT_EQ(testing::answerError(first), std::string(replacedText));
  EXPECT_FALSE(second.isAnswered());
  agent.answer("http://127.0.0.1:8080/same", "redirectURLKey", "https://idp.example/ok");
  EXPECT_EQ(testing::answerRedirect(second), "https://idp.example/ok");
}

TEST(AgentRequestTest, TimeOutAnswersOnceRemovesTheEntryAndTellsTheApp) {
  // "0.3" is 300 ms: the page still waits at 299 ms and is answered one millisecond later.
  Started agent("8080", {}, "http://127.0.0.1:47810", "0.3");
  auto page = agent.fake.server->request("http://127.0.0.1:8080/slow");
  agent.fake.loop->runUntilIdle();
  agent.fake.loop->advanceBy(299ms);
  EXPECT_FALSE(page.isAnswered());
  EXPECT_TRUE(agent.fake.ended.empty());
  agent.fake.loop->advanceBy(1ms);
  EXPECT_EQ(testing::answerError(page), std::string(timedOutText));
  EXPECT_TRUE(agent.state().requests.empty());
  EXPECT_THAT(agent.fake.ended, ElementsAre("http://127.0.0.1:8080/slow"));
  // The app's late answer finds nobody waiting.
  agent.answer("http://127.0.0.1:8080/slow", "redirectURLKey", "https://idp.example/late");
  EXPECT_EQ(testing::answerError(page), std::string(timedOutText));
  EXPECT_EQ(agent.fake.ended.size(), 1u);

  // An answered page also goes when the next one is stored.
  auto other = agent.fake.server->request("http://127.0.0.1:8080/a");
  agent.fake.loop->runUntilIdle();
  // One second is past the 0.3 s limit, so the page for /a has been answered by the time /b
  // arrives.
  agent.fake.loop->advanceBy(1s);
  agent.fake.server->request("http://127.0.0.1:8080/b");
  agent.fake.loop->runUntilIdle();
  EXPECT_EQ(agent.state().requests.count("http://127.0.0.1:8080/a"), 0u);
  EXPECT_EQ(agent.state().requests.count("http://127.0.0.1:8080/b"), 1u);
}

TEST(AgentRequestTest, AnAppThatAnswersBeforeTheTimeOutIsTheOnlyAnswer) {
  Started agent("8080", {}, "http://127.0.0.1:47810", "0.3");
  auto page = agent.fake.server->request("http://127.0.0.1:8080/quick");
  agent.fake.loop->runUntilIdle();
  // This parses as a success, but the redirect is not a valid URL, so the page gets an error
  // instead. It still counts as the app's answer: the time-out that follows neither changes it nor
  // tells the app.
  agent.answer("http://127.0.0.1:8080/quick", "redirectURLKey", "not a url");
  agent.fake.loop->advanceBy(1s);
  EXPECT_EQ(testing::answerError(page), std::string(invalidRedirectText));
  EXPECT_TRUE(agent.fake.ended.empty());
}

// A page replaced by a newer one for the same URL is answered then; its time-out tells the app
// nothing, since the newer page waits for the same answer. The newer page's own time-out does.
TEST(AgentRequestTest, AReplacedPagesTimeOutTellsTheAppNothing) {
  Started agent("8080", {}, "http://127.0.0.1:47810", "1");
  agent.fake.running = {testing::app(appID.rawValue)};
  auto first = agent.fake.server->request("http://127.0.0.1:8080/same");
  agent.fake.loop->runUntilIdle();
  // The first page's limit runs out at 1000 ms. The second arrives at 500 ms, so its own limit
  // runs out at 1500 ms.
  agent.fake.loop->advanceBy(500ms);
  auto second = agent.fake.server->request("http://127.0.0.1:8080/same");
  agent.fake.loop->runUntilIdle();
  EXPECT_EQ(testing::answerError(first), std::string(replacedText));
  // Now at 1100 ms, past the first page's limit only. That time-out must also leave the entry
  // alone, since it now belongs to the second page.
  agent.fake.loop->advanceBy(600ms);  // the first page's time is over
  EXPECT_FALSE(second.isAnswered());
  EXPECT_TRUE(agent.fake.ended.empty());
  EXPECT_EQ(agent.state().requests.size(), 1u);
  // Reaches 1500 ms, the second page's limit.
  agent.fake.loop->advanceBy(400ms);
  EXPECT_EQ(testing::answerError(second), std::string(timedOutText));
  EXPECT_THAT(agent.fake.ended, ElementsAre("http://127.0.0.1:8080/same"));
}

TEST(AgentRequestTest, AppNotRunningIsOpenedWithTheURLAndLogged) {
  Started agent("8080");
  // The first match decides. Process 7 has ended, so the app counts as not running although
  // process 8 is alive, and the URL is opened rather than posted.
  agent.fake.running = {testing::app(appID.rawValue, /*terminated=*/true, 7), testing::app(appID.rawValue, false, 8)};
  agent.store->send(AgentAction::handleURL(URL::parse("corvanetest://x?c=1"), FlowType::scheme));
  // Lets the first URL's 3 s wait run out.
  agent.fake.loop->advanceBy(3s);
  EXPECT_TRUE(agent.fake.posted.empty());
  ASSERT_EQ(agent.fake.opened.size(), 1u);
  EXPECT_EQ(agent.fake.opened[0], shared::CommandLineArgument::url("corvanetest://x?c=1", FlowType::scheme));
  EXPECT_EQ(agent.fake.logLines.back(), "Did successfully open application");
  const auto description = std::find_if(agent.fake.logLines.begin(), agent.fake.logLines.end(),
                                        [](const std::string& line) { return line.starts_with("(\"activationPolicy: "); });
  ASSERT_NE(description, agent.fake.logLines.end());
  EXPECT_NE(description->find("\"isTerminated: true\""), std::string::npos);
  // The logged description is of process 7, the entry that decided the matter, which shows why the
  // app was opened.
  EXPECT_NE(description->find("\"processIdentifier: 7\")"), std::string::npos);

  agent.fake.openResult = std::unexpected(Error::description("no app"));
  // No longer the first URL, so running the loop without advancing the time is enough.
  agent.store->send(AgentAction::handleURL(URL::parse("corvanetest://y"), FlowType::scheme));
  agent.fake.loop->runUntilIdle();
  EXPECT_EQ(agent.fake.logLines.back(), "Failed to open application with error: no app");

  agent.fake.appURL = std::nullopt;
  // With no app location there must be no attempt to open, so the count taken here has to stay the
  // same.
  const auto opened = agent.fake.opened.size();
  agent.store->send(AgentAction::handleURL(URL::parse("corvanetest://z"), FlowType::scheme));
  agent.fake.loop->runUntilIdle();
  EXPECT_EQ(agent.fake.opened.size(), opened);
}

// With no app to open, the waiting page is answered at once and the log says why.
TEST(AgentRequestTest, AMissingAppAnswersTheWaitingPageAtOnceAndLogsIt) {
  Started agent("8080");
  agent.fake.appURL = std::nullopt;
  const auto page = agent.fake.server->request("http://127.0.0.1:8080/sign?c=1");
  // These 3 s are the first URL's wait. The page is answered when it ends, instead of being left
  // until its own time-out.
  agent.fake.loop->advanceBy(3s);
  EXPECT_EQ(testing::answerError(page), std::string(appNotFoundText));
  EXPECT_TRUE(agent.state().requests.empty());
  EXPECT_EQ(std::count(agent.fake.logLines.begin(), agent.fake.logLines.end(), std::string(appNotFoundLine)), 1);
  EXPECT_TRUE(agent.fake.opened.empty());
}

TEST(AgentEventTest, SchemeEvents) {
  Started agent("8080");
  using Direct = std::variant<std::string, std::int64_t>;
  // The event does carry text, but the space keeps it from parsing as a URL. It must not set the
  // flag, so the next valid URL still counts as the first.
  agent.store->send(AgentAction::handleEvent(EventDescriptor{Direct("corvanetest://has space")}));
  EXPECT_EQ(agent.fake.logLines.back(), "No URL specified to handle");
  EXPECT_FALSE(agent.state().didTellAppToOpen);
  // A number or a missing object gives no text at all, which is logged differently from text that
  // is not a URL.
  agent.store->send(AgentAction::handleEvent(EventDescriptor{Direct(std::int64_t{5})}));
  EXPECT_EQ(agent.fake.logLines.back(), "Unable to extract url from event: EventDescriptor(directObject: 5)");
  agent.store->send(AgentAction::handleEvent(EventDescriptor{}));
  EXPECT_EQ(agent.fake.logLines.back(), "Unable to extract url from event: EventDescriptor(directObject: nil)");
  agent.store->send(AgentAction::handleEvent(EventDescriptor{Direct("corvanetest://ok")}));
  EXPECT_TRUE(agent.state().didTellAppToOpen);
  // A scheme URL's answer finds no waiting page.
  agent.answer("corvanetest://ok", "redirectURLKey", "https://idp.example/");
  EXPECT_TRUE(agent.state().requests.empty());
}

TEST(AgentRunningTest, FirstMatchDecides) {
  // An ended entry hides a live one after it, so the order of the list matters.
  EXPECT_FALSE(isAppRunning({testing::app(appID.rawValue, true), testing::app(appID.rawValue)}, appID));
  // An entry without an identifier is no match, and the search goes on.
  EXPECT_TRUE(isAppRunning({RunningApplication{}, testing::app(appID.rawValue)}, appID));
  EXPECT_FALSE(isAppRunning({}, appID));
  EXPECT_FALSE(describeRunningApplication({testing::app("other")}, appID));
  EXPECT_EQ(*describeRunningApplication({testing::app(appID.rawValue)}, appID),
            "(\"activationPolicy: unknown\", \"bundleIdentifier: com.corvane.Corvane.test\", \"bundleURL: nil\", "
            "\"executableArchitecture: 0\", \"executableURL: nil\", \"isActive: false\", \"isFinishedLaunching: false\", "
            "\"isHidden: false\", \"isTerminated: false\", \"launchDate: nil\", \"localizedName: nil\", "
            "\"ownsMenuBar: false\", \"processIdentifier: 42\")");
}

// Compares the effects the reducer returns as printed trees, without running them. A change in
// their order, nesting or arguments therefore fails here even if the outcome would be the same.
TEST(AgentTreeTest, EffectTrees) {
  FakeAgent fake;
  fake.setCurrent();
  const auto reducer = agentReducer(appID, AgentBundleID("agent.id"), AllowedOrigins(parseAllowedOrigins("http://o")));
  AgentState state;
  state.ports = WebServerPorts(std::vector<std::uint16_t>{9});
  const LegacyEnvironment& env = Current();

  auto onInit = reducer.reduce(state, AgentAction::onInit(nullptr, Selector{"e"}, Selector{"a"}), env);
  EXPECT_EQ(onInit.debugView(),
            (std::vector<std::string>{"▿ map(AgentAction)", "    ▿ initializeSentry: () -> Effect<Never>",
                                      "▿ map(AgentAction)", "    ▿ observeURLSchemeEvents: (nil, e) -> Effect<Never>",
                                      "▿ map(AgentAction)", "    ▿ observeHandleURLResponse: (nil, a) -> Effect<Never>",
                                      "▿ Effect<AgentAction>(value: server(start(())))"}));
  // Nested to the right: merge(sentry, merge(schemes, merge(answers, send))).
  EXPECT_EQ(onInit.tree().children()[1].value, "merge");
  // debugView prints merged effects as one flat list, so the nesting can be seen only through
  // tree().
  EXPECT_EQ(onInit.tree().children()[1].children()[1].value, "merge");

  const Server server{std::make_shared<testing::FakeWebServer>(std::vector<std::uint16_t>{})};
  auto start = reducer.reduce(state, AgentAction::startServer(server), env);
  // The opening line stands before the attempt it announces, and both name port 9, the only one in
  // the list.
  EXPECT_EQ(start.debugView(),
            (std::vector<std::string>{"▿ map(AgentAction)",
                                      "    ▿ log: (agent.id, Opening web server on port 9 for origins [http://o]...) -> Effect<Never>",
                                      "▿ map(AgentAction)",
                                      "    ▿ startServer: (Server, 9, [http://o]) -> Effect<Result<Request, RuntimeError>>"}));
  // Effects are equal when their name and arguments are, so port 9 matches port 9 but not port 10.
  EXPECT_EQ(Current().server.startServer(server, 9, {}), Current().server.startServer(server, 9, {}));
  EXPECT_NE(Current().server.startServer(server, 9, {}), Current().server.startServer(server, 10, {}));

  state.didTellAppToOpen = false;
  auto first = reducer.reduce(state, AgentAction::handleURL(URL::parse("s://a"), FlowType::scheme), env);
  // The delay is on receiving the result: the continue signal goes out at once, and its result
  // comes back on the main queue 3 s later.
  EXPECT_EQ(first.debugView(), (std::vector<std::string>{"▿ map(AgentAction)",
                                                         "    ▿ receive(on: main, when: after(3.0))",
                                                         "        ▿ tellAppToContinueHack: () -> Effect<Bool>"}));
  // Once a start has failed with this error, the reducer has nothing further to run.
  auto none = reducer.reduce(state, AgentAction::serverFailedToStart(Error::description("x")), env);
  EXPECT_EQ(none.debugView(), std::vector<std::string>{"▿ Effect.none"});
}

}  // namespace
}  // namespace agent
