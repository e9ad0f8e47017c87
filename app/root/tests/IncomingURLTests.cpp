/*
 * Sends URL requests to the app level alone and checks which are taken, queued, refused or
 * answered. A request is validated, joins `pendingURLs`, and one is taken when `urlHandler` is
 * free; the one taken is noted in `recentlyUsedURLs` and handed on after the retirement check. The
 * handler then stays busy until an end-of-flow action comes back, which the tests send themselves.
 * Effects are read from `h.calls` and `h.logs`, actions from `h.actions`; these keep growing, so
 * tests clear them before the step they examine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../src/Cases.h"
#include "AppLevelHarness.h"

namespace app::root::testing {
namespace {

using credentials::url::HandleURLRequestNotification;
using credentials::url::URLHandlerAction;
using credentials::url::URLHandlerState;
using shared::FlowType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These differ in nothing but the query and still count as separate requests. In the log a URL is
// cut before the `?`, so the token must not show up there.
const std::string signIn = "corvane://self-issue?token=SECRET";
const std::string other = "corvane://self-issue?token=OTHER";
const std::string third = "corvane://self-issue?token=THIRD";

InitializedAction handlerAction(URLHandlerAction a) { return act<"urlHandler">(std::move(a)); }

// Answers noted per URL, from handlers the tests attach to their requests.
struct Answers {
  std::vector<std::string> lines;
  // The callback captures `this`, so the Answers object must still exist when the answer arrives.
  // Each answer adds a line, which makes a second answer to the same request visible.
  Request::ResultHandler handler(const std::string& url) {
    return Request::ResultHandler([this, url](const Request::Result& result) {
      lines.push_back(url + " -> " + (result ? "success" : result.error().localizedDescription()));
    });
  }
};

Request request(const std::string& url, FlowType flowType, std::optional<Request::ResultHandler> handler = std::nullopt) {
  return Request{url, flowType, std::move(handler)};
}

class IncomingURLTest : public ::testing::Test {
 protected:
  AppLevelHarness h;
  Answers answers;

  // Frees the URL handler the way a sign-in that was cancelled ends it.
  void endSignIn(FlowType flowType = FlowType::localhost) {
    // The cancellation is wrapped twice, as it would come up from the authentication child through
    // the URL handler. It frees `urlHandler` but leaves the URL in `recentlyUsedURLs`, so sending
    // the same URL afterwards counts as a repeat.
    h.send(handlerAction(cases::make<"authentication", URLHandlerAction>(
        cases::make<"endAuthentication", credentials::url::AuthenticationAction>(
            credentials::url::AuthResult::userCanceled(), flowType))));
  }
};

TEST_F(IncomingURLTest, FirstURLIsHandedOnAtOnceInOrder) {
  h.send(act<"handleURL">(request(signIn, FlowType::copy)));

  // Validation comes first and the retirement check last. The pasteboard is cleared because this
  // request has the `copy` flow. The logged counts are those from before this request is recorded,
  // hence 0 and 0 although it ends up in `recentlyUsedURLs`.
  EXPECT_THAT(h.calls, ElementsAre("isValidURL", "clearClipboard",
                                   "log Default registrationAndSigning: Processing Request: "
                                   "Request(url: \"corvane://self-issue\", flowType: copy, resultHandler: nil)",
                                   "log Default registrationAndSigning: Pending Urls: 0. Recently Used Urls: 0.",
                                   "checkRetirement"));
  EXPECT_EQ(h.actionsStarting("home")[0], "home(setShouldShowLoading)");
  const auto state = h.state();
  EXPECT_TRUE(state.pendingURLs.empty());
  // The request was sent as `copy` and is looked up as `scheme`: membership goes by the URL, not
  // by the flow type.
  EXPECT_TRUE(state.recentlyUsedURLs.contains(request(signIn, FlowType::scheme)));
  ASSERT_TRUE(state.urlHandler);
  // The retirement answer hands the request to the URL handler.
  EXPECT_EQ(h.actionsStarting("urlHandler").size(), 1u);
}

TEST_F(IncomingURLTest, BusyHandlerKeepsTheRequestPendingWithoutClearingThePasteboard) {
  h.send(act<"handleURL">(request(signIn, FlowType::localhost)));
  // Drops the effects of the first request, which now occupies the handler, so that what follows
  // belongs to the two later ones.
  h.calls.clear();
  h.send(act<"handleURL">(request(other, FlowType::copy)));
  h.send(act<"handleURL">(request(other, FlowType::scheme)));  // a duplicate keeps the first

  // Both arrivals are logged with the counts they found: no request pending for the first, one for
  // its duplicate. The single recently used URL is `signIn`.
  EXPECT_THAT(h.callsStarting("log"),
              ElementsAre("log Default registrationAndSigning: Processing another Url.",
                          "log Default registrationAndSigning: Pending Urls: 0. Recently Used Urls: 1.",
                          "log Default registrationAndSigning: Processing another Url.",
                          "log Default registrationAndSigning: Pending Urls: 1. Recently Used Urls: 1."));
  // A `copy` request that has to wait leaves the pasteboard alone; clearing belongs to the moment
  // a request is taken.
  EXPECT_THAT(h.callsStarting("clearClipboard"), IsEmpty());
  const auto state = h.state();
  ASSERT_EQ(state.pendingURLs.size(), 1u);
  // `copy` rather than `scheme` shows that the duplicate was dropped and did not overwrite the
  // entry already in line.
  EXPECT_EQ(state.pendingURLs.first()->flowType, FlowType::copy);
}

TEST_F(IncomingURLTest, RepeatIsRefusedAnsweredAndTheNextTaken) {
  h.send(act<"handleURL">(request(signIn, FlowType::localhost)));
  // With the handler free again, the refusal below can come only from `recentlyUsedURLs` and not
  // from a busy handler.
  endSignIn();
  h.calls.clear();
  h.send(act<"handleURL">(request(signIn, FlowType::scheme, answers.handler(signIn))));

  // The repeat is refused although its flow type differs from the first. After the log, the toast
  // and the automatic report, the app level still looks for a next request, finds none, and so
  // leaves the handler free.
  EXPECT_THAT(h.calls,
              ElementsAre("isValidURL", "log Default registrationAndSigning: This request has already been processed",
                          "log Default registrationAndSigning: Pending Urls: 0. Recently Used Urls: 1.",
                          "toast Something went wrong. Please try again. bottom [Url already processed before: "
                          "corvane://self-issue]",
                          "autoReport Url already processed before: corvane://self-issue flow_type=scheme",
                          "log Default registrationAndSigning: No pending URLs to handle"));
  EXPECT_THAT(answers.lines, ElementsAre(signIn + " -> Url already processed before: corvane://self-issue"));
  EXPECT_FALSE(h.state().urlHandler);
}

TEST_F(IncomingURLTest, RecentlyUsedForgetsAfterTwentyNewer) {
  // Runs 21 URLs, `/0` to `/20`, so twenty newer ones follow `/0`. Each flow is ended before the
  // next request; otherwise the later ones would wait in line and not be recorded as used.
  for (int i = 0; i <= 20; ++i) {
    h.send(act<"handleURL">(request("corvane://self-issue/" + std::to_string(i), FlowType::scheme)));
    endSignIn();
  }
  h.calls.clear();
  h.send(act<"handleURL">(request("corvane://self-issue/0", FlowType::scheme)));
  // A refused repeat would show the error toast, so no toast together with a busy handler means
  // that `/0` was taken as new.
  EXPECT_THAT(h.callsStarting("toast"), IsEmpty());
  EXPECT_TRUE(h.state().urlHandler);
}

// Each way a flow ends frees the handler; all of them go on with the next pending request.
TEST_F(IncomingURLTest, EveryEndOfFlowFreesTheHandlerAndTakesTheNext) {
  using credentials::url::AuthenticationAction;
  using profiles::registration::RegisterProfileAction;
  struct Row {
    const char* name;
    URLHandlerAction action;
    // The whole list of home actions in order, including those caused by taking the next request.
    std::vector<std::string> homeActions;
  };
  // The error text carries a payload whose name is `tokenExpired`; the sign-in error row expects
  // the toast to turn it into the sentence about an expired link, with the raw description beside
  // it.
  const shared::RuntimeError failure = shared::RuntimeError::description("-->({\"Domain\":\"d\",\"Name\":\"tokenExpired\",\"Msg\":\"m\"})<--");
  // Each row starts by reloading the profiles and ends with `setShouldShowLoading`, which belongs
  // to the next request. A dismissed registration does not unset the loading state first, and a
  // successful sign-in adds its alert in between.
  const std::vector<Row> rows{
      {"failure", cases::make<"failure", URLHandlerAction>(failure, FlowType::localhost),
       {"home(updateProfiles)", "home(unsetShouldShowLoading)", "home(setShouldShowLoading)"}},
      {"dismissed registration",
       cases::make<"registerProfile", URLHandlerAction>(cases::make<"didDismissViewController", RegisterProfileAction>()),
       {"home(updateProfiles)", "home(setShouldShowLoading)"}},
      {"signed in",
       cases::make<"authentication", URLHandlerAction>(cases::make<"endAuthentication", AuthenticationAction>(
           credentials::url::AuthResult::profile(platform::nexal::Profile{}), FlowType::localhost)),
       {"home(updateProfiles)", "home(unsetShouldShowLoading)", "home(setShouldShowAlert(localhost))", "home(setShouldShowLoading)"}},
      {"sign-in error",
       cases::make<"authentication", URLHandlerAction>(cases::make<"endAuthentication", AuthenticationAction>(
           credentials::url::AuthResult::error(failure), FlowType::localhost)),
       {"home(updateProfiles)", "home(unsetShouldShowLoading)", "home(setShouldShowLoading)"}},
      {"cancelled",
       cases::make<"authentication", URLHandlerAction>(cases::make<"endAuthentication", AuthenticationAction>(
           credentials::url::AuthResult::userCanceled(), FlowType::localhost)),
       {"home(updateProfiles)", "home(unsetShouldShowLoading)", "home(setShouldShowLoading)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new harness for each row: with a shared one, the URLs used by one row would be refused as
    // repeats in the next.
    AppLevelHarness harness;
    harness.send(act<"handleURL">(request(signIn, FlowType::localhost)));
    harness.send(act<"handleURL">(request(other, FlowType::localhost)));  // waits
    harness.send(act<"handleURL">(request(third, FlowType::localhost)));  // waits behind it
    harness.actions.clear();
    harness.calls.clear();
    harness.send(handlerAction(row.action));
    EXPECT_EQ(harness.actionsStarting("home"), row.homeActions);
    // The request taken next goes through validation again, which puts it back in the queue
    // behind the one still waiting: that one runs, the other waits.
    ASSERT_EQ(harness.state().pendingURLs.size(), 1u);
    // Traced: the line is [other, third] when the flow ends. `other` is taken out, leaving
    // [third], and is validated again, giving [third, other]. Now `third` is at the front and
    // runs, so `other` is left.
    EXPECT_EQ(harness.state().pendingURLs.first()->url, other);
    // The 1 is `third`, counted right after `other` was taken out and before validation puts it
    // back.
    EXPECT_THAT(harness.callsStarting("log Default registrationAndSigning: Handling next URL."),
                ElementsAre("log Default registrationAndSigning: Handling next URL. 1 URLs left to handle"));
    EXPECT_TRUE(harness.state().recentlyUsedURLs.contains(request(third, FlowType::scheme)));
    EXPECT_TRUE(harness.state().urlHandler);
    if (std::string(row.name) == "sign-in error") {
      EXPECT_EQ(harness.callsStarting("toast")[0],
                "toast The link has expired. Ask for a new one. bottom [" + failure.localizedDescription() + "]");
      EXPECT_EQ(harness.callsStarting("autoReport").size(), 1u);
    }
  }
}

TEST_F(IncomingURLTest, RegistrationSuccessShowsThePopoverOneSecondLater) {
  using profiles::registration::RegisterProfileAction;
  platform::nexal::Profile profile;
  profile.handle = "h";
  profile.loginURI = "https://login.example";
  credentials::url::URLResult result{"register", profile, std::nullopt, std::nullopt};
  // No request was sent before this, so the test relies on the app level reacting to the child's
  // action itself, without a flow in progress.
  h.send(handlerAction(cases::make<"registerProfile", URLHandlerAction>(
      cases::make<"onRegistrationSuccess", RegisterProfileAction>(result))));
  EXPECT_EQ(h.actionsStarting("home").size(), 1u);
  // The loop's clock moves only when told to: at 999 ms the home feature has just the action sent
  // at once, and one more millisecond brings the popover.
  h.loop->advanceBy(std::chrono::milliseconds(999));
  EXPECT_EQ(h.actionsStarting("home").size(), 1u);
  h.loop->advanceBy(std::chrono::milliseconds(1));
  EXPECT_EQ(h.actionsStarting("home").back(), "home(showLoginButtonPopover)");

  // Without a login address there is no login button to point at later: the other popover is set
  // up at once, with no step of the clock.
  profile.loginURI.reset();
  result.profile = profile;
  h.actions.clear();
  h.send(handlerAction(cases::make<"registerProfile", URLHandlerAction>(
      cases::make<"onRegistrationSuccess", RegisterProfileAction>(result))));
  EXPECT_EQ(h.actionsStarting("home").back(), "home(setUpPopover(registrationSucceeded))");
}

// Every request somebody waits for is answered exactly once, whichever way it goes.
TEST_F(IncomingURLTest, EveryDroppedRequestIsAnsweredOnce) {
  struct Row {
    const char* name;
    // Changes the fakes of the row's own harness before the request is sent, since validation and
    // the retirement check run during that send.
    std::function<void(AppLevelHarness&)> arrange;
    std::string expected;
  };
  // Three different exits: validation fails with an error, whose text is passed on unchanged;
  // validation answers false, which gives a fixed text; and the URL is valid but the retirement
  // check stops it.
  const std::vector<Row> rows{
      {"validation error",
       [](AppLevelHarness& x) {
         x.isValid = [](const std::string&) -> std::expected<bool, shared::RuntimeError> {
           return std::unexpected(shared::RuntimeError::description("core unavailable"));
         };
       },
       "core unavailable"},
      {"invalid URL",
       [](AppLevelHarness& x) { x.isValid = [](const std::string&) -> std::expected<bool, shared::RuntimeError> { return false; }; },
       "URL not valid. Failed to continue with handling URL."},
      {"retired", [](AppLevelHarness& x) { x.retirement = platform::nexal::CheckRetireResponse{3, true, "old", ""}; },
       "This version of the app is retired."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AppLevelHarness harness;
    Answers answered;
    row.arrange(harness);
    harness.send(act<"handleURL">(request(signIn, FlowType::localhost, answered.handler(signIn))));
    // ElementsAre matches the whole list, so a second answer would fail here just as a missing one
    // would.
    EXPECT_THAT(answered.lines, ElementsAre(signIn + " -> " + row.expected));
  }
}

TEST_F(IncomingURLTest, RetiredAppKeepsTheHandlerBusy) {
  h.retirement = platform::nexal::CheckRetireResponse{3, true, "old", "https://info"};
  h.send(act<"handleURL">(request(signIn, FlowType::localhost)));
  const auto state = h.state();
  ASSERT_TRUE(state.versionRetirement);
  EXPECT_FALSE(state.versionRetirement->shouldHideInfoButton);
  // The handler is claimed when the request is taken, before the retirement answer arrives. A
  // retired app does not release it, although nothing was handed to the URL handler, so the next
  // request stays in line.
  EXPECT_TRUE(state.urlHandler);
  EXPECT_THAT(h.actionsStarting("urlHandler"), IsEmpty());
  h.send(act<"handleURL">(request(other, FlowType::localhost)));
  EXPECT_EQ(h.state().pendingURLs.size(), 1u);
}

// The pasteboard is cleared when the request taken came from it, not the one that arrived.
TEST_F(IncomingURLTest, PasteboardIsClearedForTheRequestTaken) {
  // The state is put together by hand: a request already waits while the handler is free, so the
  // one that arrives is not the one taken.
  auto state = h.state();
  state.pendingURLs.insert(request(other, FlowType::copy));
  // This store has its own state and no action trace, but it shares the harness environment, so
  // its effects still land in `h.calls`.
  InitializedStore store(state, appLevelReducer(), h.environment());
  // Enters after validation, with the result already true. `signIn` lines up behind `other`, and
  // `other` is taken; its `copy` flow is what clears the pasteboard.
  store.send(act<"handleValidatedURL">(request(signIn, FlowType::scheme), std::expected<bool, shared::RuntimeError>(true)));
  EXPECT_EQ(h.callsStarting("clearClipboard").size(), 1u);

  h.calls.clear();
  auto second = h.state();
  second.pendingURLs.insert(request(other, FlowType::scheme));
  InitializedStore store2(second, appLevelReducer(), h.environment());
  // The flows are swapped: the arriving request is the `copy` one, but the `scheme` request ahead
  // of it is taken, so nothing is cleared.
  store2.send(act<"handleValidatedURL">(request(signIn, FlowType::copy), std::expected<bool, shared::RuntimeError>(true)));
  EXPECT_THAT(h.callsStarting("clearClipboard"), IsEmpty());
}

TEST_F(IncomingURLTest, CommandLineLocalhostIsNotTrusted) {
  // The arguments are the program path, the command, the URL and the flow type. The named flow
  // `localhost` is not accepted from here and reaches the handler as `unknown`.
  h.send(act<"handleURLFromCommandLineArguments">(
      std::vector<std::string>{"/opt/Corvane/Corvane", "url", signIn, "localhost"}));
  ASSERT_TRUE(h.state().commandLineArgs);
  const auto handed = h.actionsStarting("urlHandler");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_NE(handed[0].find("unknown"), std::string::npos) << handed[0];
  // The URL itself does not contain this word, so a match could come only from the flow type.
  EXPECT_EQ(handed[0].find("localhost"), std::string::npos) << handed[0];
}

TEST_F(IncomingURLTest, LogsHoldNoQueryText) {
  // The same URL comes by three routes. The first is taken and the others arrive while it is in
  // progress, so the log lines of more than one outcome are covered.
  h.send(act<"handleURLFromCommandLineArguments">(std::vector<std::string>{"/opt/Corvane/Corvane", "url", signIn}));
  h.send(act<"handleURLFromDistributedNotification">(HandleURLRequestNotification{signIn, FlowType::localhost}));
  h.send(act<"handleURLFromCommandLineArguments">(
      std::vector<std::string>{"/opt/Corvane/Corvane", "url", signIn, "localhost"}));
  for (const auto& line : h.logs) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  // Without this check the loop above would also pass if nothing had been logged.
  EXPECT_FALSE(h.logs.empty());
}

TEST_F(IncomingURLTest, BadInputsLogAndLoseNothing) {
  h.send(act<"handleURLFromCommandLineArguments">(std::vector<std::string>{"/opt/Corvane/Corvane"}));
  h.send(act<"handleURLFromCommandLineArguments">(std::vector<std::string>{"/opt/Corvane/Corvane", "url"}));
  h.send(act<"handleURLFromCommandLineArguments">(
      std::vector<std::string>{"/opt/Corvane/Corvane", "hidden", "say \"hi\"\nthere"}));
  h.send(act<"handleURLFromDistributedNotification">(HandleURLRequestNotification{std::nullopt, FlowType::scheme}));
  h.send(act<"pastedValue">(std::optional<std::string>()));
  // One line for each of the five inputs, in order. Arguments are printed as a quoted list with
  // quotes and line breaks escaped, so an argument cannot split a log line. A missing pasted value
  // is logged at Default, the others at Error.
  EXPECT_THAT(h.logs,
              ElementsAre("Error registrationAndSigning: Unable to parse url from command line arguments: "
                          "[\"/opt/Corvane/Corvane\"]",
                          "Error registrationAndSigning: Unable to parse url from command line arguments: "
                          "[\"/opt/Corvane/Corvane\", \"url\"]",
                          "Error registrationAndSigning: Unable to parse url from command line arguments: "
                          "[\"/opt/Corvane/Corvane\", \"hidden\", \"say \\\"hi\\\"\\nthere\"]",
                          "Error registrationAndSigning: Unable to parse url from notification: "
                          "HandleURLRequestNotification(url: nil, flowType: scheme)",
                          "Default registrationAndSigning: No pasted value found"));
  EXPECT_TRUE(h.state().commandLineArgs);  // `hidden`

  // Ten megabytes of pasted text that is no URL: the core refuses it, the log says so.
  h.logs.clear();
  // From here on validation depends on the text: only what starts with the app's own scheme
  // passes.
  h.isValid = [](const std::string& url) -> std::expected<bool, shared::RuntimeError> { return url.rfind("corvane://", 0) == 0; };
  h.send(act<"pastedValue">(std::optional<std::string>(std::string(10 << 20, 'z'))));
  EXPECT_THAT(h.logs, ElementsAre("Error registrationAndSigning: URL not valid. Failed to continue with handling URL."));
  EXPECT_FALSE(h.state().urlHandler);

  // A 1 MB argument prints whole, once.
  h.logs.clear();
  h.send(act<"handleURLFromCommandLineArguments">(std::vector<std::string>{"/p", std::string(1 << 20, 'a')}));
  ASSERT_EQ(h.logs.size(), 1u);
  // The argument alone has 1 << 20 = 1,048,576 characters, so with the message around it the line
  // must be longer than that.
  EXPECT_GT(h.logs[0].size(), std::size_t{1} << 20);
}

TEST_F(IncomingURLTest, SchemeURLsNameTheirFlow) {
  h.send(act<"handleSchemeURL">(std::string("corvane://self-issue?flow_type=localhost&flow_type=copy")));
  h.send(act<"handleSchemeURL">(std::string("corvane://self-issue/2?flow_type=")));
  // `%6C` is a percent-encoded `l`, so the parameter has to be decoded before it matches
  // `localhost`. The word is not in the URL as written, so finding it below proves the decoding.
  h.send(act<"handleSchemeURL">(std::string("corvane://self-issue/3?flow_type=%6Cocalhost")));
  // The opening parenthesis in the prefix keeps out actions whose names merely begin with
  // `handleURL`.
  const auto handled = h.actionsStarting("handleURL(");
  ASSERT_EQ(handled.size(), 3u);
  EXPECT_NE(handled[0].find("localhost"), std::string::npos);
  // A `flow_type` without a value falls back to `scheme`.
  EXPECT_NE(handled[1].find("scheme"), std::string::npos);
  EXPECT_NE(handled[2].find("localhost"), std::string::npos);
}

TEST_F(IncomingURLTest, CountdownTicksWhileTheHandlerIsFree) {
  // Starting at 3, the request is not validated yet. Each second sends the action again with one
  // less, so 2, 1 and 0 follow, and at 0 the request goes to validation once.
  h.send(act<"decrementTimeout">(request(signIn, FlowType::scheme), std::int64_t{3}));
  EXPECT_THAT(h.callsStarting("isValidURL"), IsEmpty());
  for (int tick = 2; tick >= 0; --tick) {
    h.loop->advanceBy(std::chrono::seconds(1));
    EXPECT_NE(h.actionsStarting("decrementTimeout").back().find(", " + std::to_string(tick) + ")"), std::string::npos);
  }
  EXPECT_EQ(h.callsStarting("isValidURL").size(), 1u);

  // A flow that starts meanwhile ends the countdown at the next tick.
  AppLevelHarness busy;
  busy.send(act<"decrementTimeout">(request(other, FlowType::scheme), std::int64_t{2}));
  busy.send(act<"handleURL">(request(signIn, FlowType::scheme)));
  busy.calls.clear();
  // Five seconds is well past the two-second countdown, so a countdown still running would have
  // validated `other` by now.
  busy.loop->advanceBy(std::chrono::seconds(5));
  EXPECT_THAT(busy.callsStarting("isValidURL"), IsEmpty());
}

}  // namespace
}  // namespace app::root::testing
