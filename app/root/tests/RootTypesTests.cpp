/*
 * Checks the root's value types directly, with no store, fixture or effects. The tests cover the
 * bounded queue of recent requests, the equality and hash that both request collections rely on,
 * and the set of pending requests. The last two compare the full and the log text of actions, and
 * follow the paths that reach into the running state and its child actions. Small helpers turn
 * URLs into requests and queues back into URLs, so expected contents can be written as plain
 * strings.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/root/AppState.h"

namespace app::root {
namespace {

using shared::FlowType;

// Leaves the result handler empty; tests that need one build the Request themselves.
Request request(std::string url, FlowType flowType = FlowType::scheme) { return Request(std::move(url), flowType); }

// Lists the queue from the oldest item to the newest, so a comparison checks order as well as
// content.
std::vector<std::string> urls(const UniqueQueue<Request>& queue) {
  std::vector<std::string> out;
  for (const auto& item : queue.contents) out.push_back(item.url);
  return out;
}

// Both ends are included: numbered(2, 21) gives twenty URLs, r/2 to r/21.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("corvane://r/" + std::to_string(i));
  return out;
}

// Each case pushes its URLs into a new queue of capacity 20 and compares what is left, in order.
TEST(UniqueQueue, KeepsTheLastTwentyDistinctItemsAndNeverRefreshesARepeat) {
  struct Case {
    const char* name;
    std::vector<std::string> pushes;
    std::vector<std::string> expected;
  };
  // A and r/1 to r/19 fill the queue. The second A is a repeat and doesn't move to the back, so B
  // pushes out A and leaves r/1 to r/19, then B. Had the repeat refreshed A, r/1 would have gone
  // instead.
  std::vector<std::string> aOthersAB{"corvane://A"};
  for (const auto& url : numbered(1, 19)) aOthersAB.push_back(url);
  aOthersAB.push_back("corvane://A");
  aOthersAB.push_back("corvane://B");
  std::vector<std::string> evictedA = numbered(1, 19);
  evictedA.push_back("corvane://B");

  // The queue is full with r/1 to r/20 when r/7 comes again; the repeat must be noticed before
  // room is made, or r/1 would be lost.
  std::vector<std::string> repeatAtCapacity = numbered(1, 20);
  repeatAtCapacity.push_back("corvane://r/7");

  const Case cases[] = {
      {"21 distinct items drop the first", numbered(1, 21), numbered(2, 21)},
      {"a repeat at capacity evicts nothing", repeatAtCapacity, numbered(1, 20)},
      {"A, 19 others, A, B evicts A", aOthersAB, evictedA},
  };
  for (const auto& c : cases) {
    UniqueQueue<Request> queue({}, 20);
    for (const auto& url : c.pushes) queue.push(request(url));
    EXPECT_EQ(urls(queue), c.expected) << c.name;
  }

  UniqueQueue<Request> queue({}, 20);
  queue.push(request("corvane://A", FlowType::scheme));
  // The lookup goes by URL, so another flow type and an added handler still find the stored item.
  EXPECT_TRUE(queue.contains(Request("corvane://A", FlowType::localhost, credentials::url::ResultHandler([](auto&) {}))));
}

TEST(Request, EqualityGoesByTheCanonicalURLOnly) {
  struct Case {
    Request a;
    Request b;
    bool equal;
  };
  // The two spellings differ in bytes (C3 A9 against 65 CC 81) but are canonically equivalent in
  // Unicode, so they must count as one request.
  const std::string composed = "corvane://sign-in?name=Jos\xC3\xA9";     // é as one code point
  const std::string decomposed = "corvane://sign-in?name=Jose\xCC\x81";  // e + combining acute
  // Flow type and handler play no part in equality. Beyond Unicode equivalence the URL isn't
  // normalized: a trailing slash, letter case or a different query makes another request.
  // Replacing invalid bytes with U+FFFD would make the FF and FE cases equal.
  const Case cases[] = {
      {request("corvane://x", FlowType::scheme), request("corvane://x", FlowType::localhost), true},
      {Request("corvane://x", FlowType::copy, credentials::url::ResultHandler([](auto&) {})), request("corvane://x"), true},
      {request(composed), request(decomposed), true},
      {request("corvane://x/"), request("corvane://x"), false},
      {request("corvane://X"), request("corvane://x"), false},
      {request("corvane://x?a=1"), request("corvane://x?a=2"), false},
      // Invalid UTF-8 is compared byte for byte, never repaired into equality.
      {request("corvane://\xFF"), request("corvane://\xFE"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.url << " vs " << c.b.url;
    if (c.equal) {
      // Equal requests must hash alike or hashed lookups would miss them. Unequal ones aren't
      // checked, since they may collide.
      EXPECT_EQ(std::hash<Request>{}(c.a), std::hash<Request>{}(c.b)) << c.a.url;
    }
  }
}

// Follows one set through a duplicate insert, a removal by URL and popping until it is empty.
TEST(RequestSet, KeepsTheFirstOfEqualRequestsAndHandsThemOnInArrivalOrder) {
  int answered = 0;
  RequestSet pending;
  EXPECT_TRUE(pending.insert(Request("corvane://b", FlowType::localhost,
                                     credentials::url::ResultHandler([&](auto&) { ++answered; }))));
  EXPECT_TRUE(pending.insert(request("corvane://a")));
  // The return value tells the caller that the request was not added; the stored one keeps its own
  // flow type and handler.
  EXPECT_FALSE(pending.insert(request("corvane://b", FlowType::copy)));  // dropped, never answered
  EXPECT_EQ(pending.size(), 2u);
  EXPECT_TRUE(pending.contains(request("corvane://a", FlowType::unknown)));

  // Any request with the same URL serves as the key. What comes back is the stored request, as its
  // localhost flow type and handler show.
  const auto b = pending.remove(request("corvane://b", FlowType::unknown));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->flowType, FlowType::localhost);
  ASSERT_TRUE(b->resultHandler);
  (*b->resultHandler)(std::unexpected(shared::RuntimeError::description("x")));
  // A count of one also shows that inserting and removing didn't run the handler by themselves.
  EXPECT_EQ(answered, 1);

  // With b gone, c joins behind a, so they pop as a, then c, and then an empty optional.
  pending.insert(request("corvane://c"));
  EXPECT_EQ(pending.popFirst()->url, "corvane://a");
  EXPECT_EQ(pending.popFirst()->url, "corvane://c");
  EXPECT_FALSE(pending.popFirst());
}

TEST(RootActions, ALogLineOfASignInHoldsNoQueryTextWhileTheLabelKeepsAll) {
  // Carries a token in the query and a fragment after it, so both checks below have something to
  // find.
  const std::string signIn = "corvane://sign-in?token=S3CR3T&flow_type=localhost#frag";
  using A = InitializedAction;
  // The sensitive text sits in differently shaped payloads: a request, a plain string, an argument
  // list, tuples, an optional, and an action nested inside a child's action. Each shape has to be
  // redacted when described for the log.
  const std::vector<AppAction> actions = {
      AppAction::onInitialized(A::make<"handleURL">(Request(signIn, FlowType::localhost))),
      AppAction::onInitialized(A::make<"handleSchemeURL">(signIn)),
      AppAction::onInitialized(A::make<"handleURLFromCommandLineArguments">(std::vector<std::string>{"/app", "url", signIn, "localhost"})),
      AppAction::onInitialized(A::make<"handleValidatedURL">(std::tuple{Request(signIn, FlowType::scheme), std::expected<bool, shared::RuntimeError>(true)})),
      AppAction::onInitialized(A::make<"decrementTimeout">(std::tuple{Request(signIn, FlowType::scheme), std::int64_t{3}})),
      AppAction::onInitialized(A::make<"pastedValue">(std::optional<std::string>(signIn))),
      AppAction::onInitialized(A::make<"home">(profiles::home::HomeAction::make<"addProfile">(
          profiles::add::AddProfileAction::make<"onDidPasteValue">(std::optional<std::string>("S3CR3T"))))),
  };
  for (const auto& action : actions) {
    const auto full = architecture::describe(action);
    const auto log = architecture::describeForLog(action);
    // Shows that the text is in the action to begin with; otherwise the log checks could pass for
    // nothing.
    EXPECT_NE(full.find("S3CR3T"), std::string::npos) << full;
    EXPECT_EQ(log.find("S3CR3T"), std::string::npos) << log;
    EXPECT_EQ(log.find("frag"), std::string::npos) << log;
    EXPECT_EQ(log.rfind("onInitialized(", 0), 0u) << log;
  }
  // Scheme, host and flow type stay readable; everything from the question mark on is cut.
  EXPECT_EQ(architecture::describeForLog(AppAction::onInitialized(A::make<"handleURL">(Request(signIn, FlowType::localhost)))),
            "onInitialized(handleURL(Request(url: \"corvane://sign-in\", flowType: localhost, resultHandler: nil)))");
  // Pasted text may be anything, so only its length is kept: 55 characters here.
  EXPECT_EQ(architecture::describeForLog(AppAction::onInitialized(A::make<"pastedValue">(std::optional<std::string>(signIn)))),
            "onInitialized(pastedValue(<redacted, " + std::to_string(signIn.size()) + " characters>))");
}

TEST(RootState, FeaturesAreReachableOnlyOnceRunningAndTheIdentifierPrintsBare) {
  const auto path = AppState::onInitializedPath();
  // Extracting gives an empty optional while the app is still initializing, so a feature can't be
  // reached before the running state exists.
  EXPECT_FALSE(path.extract(AppState::initializing()));
  InitializedState running;
  running.appInstanceId = AppInstanceId("6F1C0A0E-0000-4000-8000-000000000001");
  const auto extracted = path.extract(AppState::onInitialized(running));
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->recentlyUsedURLs.capacity, 20);
  EXPECT_EQ(extracted->coreStart, CoreStart::notStarted);
  // The identifier prints as its bare text, without its type name around it.
  EXPECT_EQ(architecture::describe(AppAction::initializing(InitializingAction::make<"appInstanceId">(running.appInstanceId))),
            "initializing(appInstanceId(6F1C0A0E-0000-4000-8000-000000000001))");

  const auto home = AppAction::initialized<"home">();
  // Embedding wraps the home action in both the "home" case and the outer onInitialized case. The
  // same path takes it out again, while the openApp path refuses it.
  const auto action = home.embed(profiles::home::HomeAction::make<"updateProfiles">());
  EXPECT_TRUE(home.extract(action));
  EXPECT_FALSE(AppAction::initialized<"openApp">().extract(action));
  // Alternative 1 of the action is the onInitialized one; its value names the child case.
  EXPECT_EQ(std::get<1>(action).value.caseName(), "home");
}

}  // namespace
}  // namespace app::root
