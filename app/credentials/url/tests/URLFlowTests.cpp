// The URL handler and the sign-in flow in a small store, with a scripted dependency record: every
// operation the reducers reach writes one line into a journal, so a test sees what happened and
// in which order.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SmallRoot.h"
#include "app/credentials/url/URLHandler.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Store.h"

namespace app::credentials::url {
namespace {

using architecture::Effect;
using architecture::Never;
using shared::FlowType;
using Journal = std::vector<std::string>;

using testing::TestState;

// Googletest builds a new fixture for each test, so the journal starts empty there, but several
// runs inside one test append to the same journal.
struct URLRoadTest : ::testing::Test {
  // Shared, because the effects, the handler and the store's root each keep their own copy of the
  // pointer and may be called after the function that built them has returned.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // Must be set before a run that reaches the core: the scripted core dereferences it without a
  // check. The registration and unknown-URL tests leave it empty because their URLs stop earlier.
  std::optional<URLOutcome> coreAnswer;
  // Stays empty until the core effect runs, so comparing it with an expected trust also fails when
  // the core was not called.
  std::optional<platform::nexal::TrustedSource> trustedSeen;
  std::optional<shell::ScopedCurrent> current;

  void SetUp() override {
    // Only the operations assigned below are replaced. A reducer that starts using another one
    // would run the live operation, so add a journal-writing replacement here first.
    auto record = shell::LegacyEnvironment::live();
    auto j = journal;
    // The line is written when the effect runs, not when a reducer builds it, so the journal shows
    // the order of execution. The effect ignores its callback and therefore emits no value.
    auto note = [j](std::string line) { return Effect<Never>([j, line](const auto&) { j->push_back(line); }); };
    record.analyticsTrack = [note](const services::Analytics::Event& event) {
      return note("track " + architecture::describe(event));
    };
    record.logging.logError = [note](shell::LogCategory, const std::string& line) { return note("error " + line); };
    record.logging.logDefault = [note](shell::LogCategory, const std::string& line) { return note("default " + line); };
    record.defaults.setString = [note](shell::DefaultsKey key, const std::string& value) {
      return note("set " + std::string(shell::rawValue(key)) + "=" + value);
    };
    record.showExternalSuccessToastWithImageURL = [note](const std::string& image, const std::string& text) {
      return note("toast " + image + " " + text);
    };
    // The core answers inside the same call, which lets a test read the finished state and journal
    // straight after the send. Capturing the fixture means this effect must not outlive it.
    record.core.handleURL = [this, j](const std::string& url, platform::nexal::TrustedSource trusted) {
      return Effect<URLOutcome>([this, j, url, trusted](const Effect<URLOutcome>::Callback& callback) {
        trustedSeen = trusted;
        j->push_back("core " + url);
        callback(*coreAnswer);
      });
    };
    current.emplace(std::move(record));
  }

  // A handler that writes what it was answered with into the journal.
  ResultHandler handler() {
    // Success writes the redirect, or "-" when there is none; failure writes "answer error " and
    // the description. The prefix "answer" therefore matches both outcomes.
    return ResultHandler([j = journal](const URLOutcome& outcome) {
      j->push_back(outcome ? "answer " + outcome->redirect.value_or("-") : "answer error " + outcome.error().localizedDescription());
    });
  }

  // Builds a new store for each call and returns a copy of its state, since the store ends with
  // the function. The "end ..." lines in the journal come from the callback given to smallRoot, as
  // no replacement in SetUp writes them.
  TestState run(const std::string& url, FlowType flow, std::optional<ResultHandler> answer, bool featureOn = true) {
    TestState initial;
    initial.trusted.latest.isEnabled = featureOn;
    architecture::Store<TestState, URLHandlerAction> store(initial, testing::smallRoot([j = journal](const std::string& line) { j->push_back(line); }), shell::Current());
    store.send(URLHandlerAction::handleURL(url, flow, std::move(answer)));
    return store.getState();
  }

  // Matches only at the start of a line, so "error " finds a logged error but not "answer error
  // failed".
  bool has(std::string_view prefix) const {
    return std::ranges::any_of(*journal, [&](const auto& line) { return line.starts_with(prefix); });
  }
  std::size_t position(std::string_view prefix) const {
    for (std::size_t i = 0; i < journal->size(); ++i) {
      if ((*journal)[i].starts_with(prefix)) return i;
    }
    ADD_FAILURE() << "no line starting with " << prefix << " in " << ::testing::PrintToString(*journal);
    return journal->size();
  }
};

const std::string signIn = "http://127.0.0.1:4711/self-issue?nonce=n1&redirect_uri=https%3A%2F%2Fsite";

// The handle and logo given here come back later as "set profileHandle=h1" and in the toast line.
// The trailing underscore is needed because signed is a C++ keyword.
URLResult signed_(std::optional<std::string> redirect = "https://site/?assertion=a") {
  platform::nexal::Profile profile("h1", "Work");
  profile.logoURL = "https://x/logo.png";
  return URLResult{"selfIssue", profile, std::move(redirect), std::nullopt};
}

TEST_F(URLRoadTest, ATrustedSignInAnswersTheAgentThenLogsTracksAndEnds) {
  coreAnswer = signed_();
  const auto state = run(signIn, FlowType::localhost, handler());
  EXPECT_EQ(trustedSeen, platform::nexal::TrustedSource::trustedSource);
  EXPECT_FALSE(state.handler);
  // The road in order: initiated, the core, the answer, the log line, the event, the end, and
  // on success the default profile and the toast.
  const std::vector<std::string_view> order{"track urlHandlingInitiated", "core ", "answer https://site/?assertion=a",
                                            "default Registration with profile: h1", "track signingSelfIssueCompleted",
                                            "end profile", "set ", "toast https://x/logo.png"};
  // Comparing neighbours is enough to fix the whole order, because each strict "less than" links
  // to the next. Other lines may stand between the listed ones.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(position(order[i - 1]), position(order[i])) << order[i];
  EXPECT_TRUE(has("set profileHandle=h1"));
}

// The feature switch decides before the flow does: with it off, localhost and copy both give
// inactiveFeature. With it on, localhost is trusted and scheme is not.
TEST_F(URLRoadTest, TheTrustThatReachesTheCore) {
  struct Case {
    FlowType flow;
    bool featureOn;
    platform::nexal::TrustedSource expected;
  };
  const Case cases[] = {
      {FlowType::localhost, true, platform::nexal::TrustedSource::trustedSource},
      {FlowType::scheme, true, platform::nexal::TrustedSource::untrustedSource},
      {FlowType::localhost, false, platform::nexal::TrustedSource::inactiveFeature},
      {FlowType::copy, false, platform::nexal::TrustedSource::inactiveFeature},
  };
  coreAnswer = signed_();
  for (const auto& c : cases) {
    // The last two cases expect the same value, so without this reset the fourth would pass on the
    // third's leftover even if its run never reached the core.
    trustedSeen.reset();
    run(signIn, c.flow, std::nullopt, c.featureOn);
    EXPECT_EQ(trustedSeen, c.expected) << shared::rawValue(c.flow) << c.featureOn;
  }
}

TEST_F(URLRoadTest, CancellationWinsOverAStructuredError) {
  // The text holds both the cancellation phrase and a structured error named tokenExpired, so the
  // checks below show which one wins: the event must carry userCanceled.
  coreAnswer = std::unexpected(shared::RuntimeError::description(
      R"(operation cancelled by the user -->({"Domain":"d","Name":"tokenExpired","Msg":"m"})<--)"));
  run(signIn, FlowType::localhost, handler());
  EXPECT_LT(position("answer error operation cancelled"), position("error Registration or signing canceled by the user: "));
  EXPECT_TRUE(has("track urlHandlingFailed"));
  EXPECT_NE(journal->at(position("track urlHandlingFailed")).find("userCanceled"), std::string::npos);
  EXPECT_TRUE(has("end userCanceled"));
  EXPECT_FALSE(has("set ")) << "no default profile after a cancellation";
}

TEST_F(URLRoadTest, ACoreErrorIsAnsweredTrackedByItsNameAndEndsWithoutLogOrToast) {
  // The same structured error as in the cancellation test but without the cancellation phrase, so
  // this time its Name, tokenExpired, reaches the event.
  coreAnswer = std::unexpected(
      shared::RuntimeError::description(R"(failed -->({"Domain":"d","Name":"tokenExpired","Msg":"m"})<--)"));
  run(signIn, FlowType::localhost, handler());
  EXPECT_TRUE(has("answer error failed"));
  EXPECT_NE(journal->at(position("track urlHandlingFailed")).find("tokenExpired"), std::string::npos);
  EXPECT_TRUE(has("end error"));
  EXPECT_FALSE(has("error ")) << "nothing is logged for a core failure here";
  EXPECT_FALSE(has("toast"));
}

TEST_F(URLRoadTest, AnUntrustedSignInReleasesThePageAndGoesOnWithoutHandler) {
  coreAnswer = signed_();
  auto answer = handler();
  run(signIn, FlowType::scheme, answer);
  // The page gets its one answer, an error, before the core is called. The core's later success
  // must not add a second, and the count would catch it because successful answers share the
  // prefix.
  EXPECT_EQ(std::ranges::count_if(*journal, [](const auto& l) { return l.starts_with("answer"); }), 1);
  EXPECT_LT(position("answer error The request continues in Corvane."), position("core "));
  EXPECT_TRUE(has("toast")) << "the sign-in itself behaves as a trusted one";
  EXPECT_EQ(trustedSeen, platform::nexal::TrustedSource::untrustedSource);
}

TEST_F(URLRoadTest, ARegistrationReleasesThePageAndWaitsForItsWindow) {
  const auto state = run("https://x/register?t=1", FlowType::localhost, handler());
  // Fatal on purpose, because the next line dereferences the optional.
  ASSERT_TRUE(state.handler);
  const auto* registration = std::get_if<URLHandlerState::RegisterProfile>(&*state.handler);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->value, profiles::registration::RegisterProfileState::loading("https://x/register?t=1", FlowType::localhost));
  // Comparing the whole journal also proves what is absent: no core call, no end and no toast
  // while the registration waits.
  EXPECT_EQ(*journal, (Journal{"track urlHandlingInitiated(flowType: localhost)",
                               "answer error The request continues in Corvane."}));
}

TEST_F(URLRoadTest, AnUnknownURLIsRefusedAnsweredLoggedAndTracked) {
  // "registration" does not contain "register" (after "regist" comes "r", not "e"), so no rule
  // matches and the core is not called.
  const auto state = run("https://x/registration", FlowType::localhost, handler());
  EXPECT_FALSE(state.handler);
  EXPECT_LT(position("answer error Unknown url type provided"), position("error Unknown url type provided"));
  EXPECT_LT(position("error Unknown url type provided"), position("track urlHandlingFailed"));
  EXPECT_FALSE(has("core "));
}

// Calls the reducer directly, without a store. A result without a URL, and a registration action
// arriving while the state is still parsingURL, must both yield the empty effect and leave the
// state as it was.
TEST(URLHandlerReducer, LeavesStateAndEffectsAloneForOtherCasesAndAbsentURLs) {
  auto state = URLHandlerState::parsingURL();
  const shell::LegacyEnvironment& env = shell::Current();
  EXPECT_EQ(urlHandlerReducer().reduce(state, URLHandlerAction::urlResult(URLResultType::trustedSelfIssue, std::nullopt,
                                                                          FlowType::localhost, std::nullopt), env),
            Effect<URLHandlerAction>::none());
  EXPECT_EQ(urlHandlerReducer().reduce(state, URLHandlerAction::registerProfile(
                                                  profiles::registration::RegisterProfileAction::viewDidLoad()), env),
            Effect<URLHandlerAction>::none());
  EXPECT_EQ(state, URLHandlerState::parsingURL());
}

TEST(ResultHandler, AnswersOnceAcrossCopies) {
  int calls = 0;
  const ResultHandler handler([&calls](const URLOutcome&) { ++calls; });
  // The copy shares its answered mark with the original: calling the copy with "a" uses up the
  // single answer, so the original's call with "b" is dropped and the count stays at 1.
  const auto copy = handler;
  copy(std::unexpected(shared::RuntimeError::description("a")));
  handler(std::unexpected(shared::RuntimeError::description("b")));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(handler.answered());
  EXPECT_EQ(handler, copy);
  // Copies compare equal even after answering, while a separately built handler does not.
  EXPECT_NE(handler, ResultHandler([](const URLOutcome&) {}));
}

// An action has two texts: the log text must drop the query, where the nonce sits, while the full
// description keeps "nonce=n1".
TEST(URLHandlerAction, LogTextKeepsTheURLsQueryOut) {
  const auto action = URLHandlerAction::handleURL(signIn, FlowType::localhost, std::nullopt);
  EXPECT_EQ(architecture::describeForLog(action).find("nonce"), std::string::npos);
  EXPECT_NE(architecture::describe(action).find("nonce=n1"), std::string::npos);
}

}  // namespace
}  // namespace app::credentials::url
