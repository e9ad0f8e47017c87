// A sign-in whose page stopped waiting (the agent answered it itself), through the app's whole
// reducer tree over the recording record: a request still in line is dropped; the one being
// handled never answers the agent, never makes its profile the default and never says "Signed
// in.", wherever the end finds it; a request of another URL is not touched.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../src/Cases.h"
#include "RootFixture.h"
#include "app/credentials/url/Authentication.h"
#include "app/root/AppReducer.h"
#include "app/root/RootBinding.h"
#include "app/root/StartUp.h"
#include "app/ui/LocalizedString.h"

namespace app::root::testing {
namespace {

using credentials::url::URLResult;
using credentials::url::URLResultType;
using shared::FlowType;
using Core = credentials::core::CoreEnvironment;

const std::string pageA = "http://127.0.0.1:4711/self-issue?nonce=FIRST&redirect_uri=https%3A%2F%2Fsite";
const std::string pageB = "http://127.0.0.1:4711/self-issue?nonce=SECOND&redirect_uri=https%3A%2F%2Fsite";

// One app over the recording record; the core classifies every URL as a trusted sign-in and
// answers when the test says.
struct StoppingApp {
  StoppingApp() {
    auto& e = fakes.environment();
    e.core.getUrlResultType = [this](const std::string& url, FlowType) {
      return Core::Effect<Core::Result<URLResultType>>::named({url}, "getUrlResultType(_:_:)", [this](const auto& callback) {
        if (holdClassification) {
          classify = [callback] { callback(URLResultType::trustedSelfIssue); };
        } else {
          callback(URLResultType::trustedSelfIssue);
        }
      });
    };
    e.core.handleURL = [this](const std::string& url, platform::nexal::TrustedSource) {
      return Core::Effect<Core::Result<URLResult>>::named({url}, "handleURL(_:_:)", [this, url](const auto& callback) {
        fakes.calls.push_back("core " + url);
        coreAnswer = callback;
      });
    };
    // As the real prompt does: a prompt that is shown answers the core as a decline when closed.
    e.closeAuthenticationPrompt = Effect<Never>::named({}, "closeAuthenticationPrompt(_:)", [this](const auto&) {
      fakes.calls.push_back("closeAuthenticationPrompt");
      if (promptShown && coreAnswer) {
        std::exchange(coreAnswer, nullptr)(
            std::unexpected(shared::RuntimeError::description("sign-in declined: operation cancelled by the user")));
      }
    });
    e.analyticsTrack = [this](const services::Analytics::Event& event) {
      return Effect<Never>::named({event}, "analyticsTrack(_:)",
                                  [this, event](const auto&) { fakes.calls.push_back("track " + architecture::describe(event)); });
    };
    e.showExternalSuccessToastWithImageURL = [this](const std::string&, const std::string& text) {
      return Effect<Never>::named({text}, "showExternalSuccessToastWithImageURL(_:_:)",
                                  [this, text](const auto&) { fakes.calls.push_back("success toast " + text); });
    };
    fakes.defaults["profileHandle"] = "before";
  }

  void send(InitializedAction action) { store.send(cases::make<"onInitialized", AppAction>(std::move(action))); }
  void request(const std::string& url) {
    send(cases::make<"handleURL", InitializedAction>(Request{url, FlowType::localhost, Request::ResultHandler(
        [this, url](const Request::Result& result) {
          answered.push_back(url + " -> " + (result ? "signed" : result.error().localizedDescription()));
        })}));
  }
  void ended(const std::string& url) { send(cases::make<"urlRequestEnded", InitializedAction>(url)); }
  void signs() {
    platform::nexal::Profile profile("h1", "Work");
    std::exchange(coreAnswer, nullptr)(URLResult{"selfIssue", profile, "https://site/?assertion=a", std::nullopt});
  }

  bool called(const std::string& text) const {
    return std::find(fakes.calls.begin(), fakes.calls.end(), text) != fakes.calls.end();
  }
  std::size_t count(const std::string& prefix) const { return fakes.callsStarting(prefix).size(); }
  AppState::Initialized running() const {
    const AppState state = store.getState();
    return *cases::get<"onInitialized">(state);
  }

  RootFakes fakes;
  RootStore store{cases::make<"onInitialized", AppState>(initialRunningState(AppInstanceId("instance"))),
                  makeAppReducer(ChildReducers::live()), fakes.environment()};
  std::function<void(Core::Result<URLResult>)> coreAnswer;
  std::function<void()> classify;
  bool holdClassification = false;
  bool promptShown = false;
  std::vector<std::string> answered;
};

const std::string stoppedWaitingToast =
    "toast The page stopped waiting for this sign-in. Start it again from the page. bottom";

// Wherever the end finds the flow, it ends the same way for the person: one toast without a report
// button, the default profile as it was, no success, nothing for the agent, the reason of its own.
TEST(PageStoppedWaiting, TheFlowBeingHandledEndsWithoutSuccessWhereverTheEndFindsIt) {
  enum class Where { classifying, atThePrompt, pastThePrompt };
  struct Case {
    const char* name;
    Where where;
    bool signsAfterwards;  // past the prompt the core finishes; a closed prompt has answered it
  };
  const Case cases[] = {
      {"while classifying", Where::classifying, false},
      {"at the prompt", Where::atThePrompt, false},
      {"past the prompt, signed", Where::pastThePrompt, true},
      {"past the prompt, failed", Where::pastThePrompt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoppingApp t;
    t.holdClassification = c.where == Where::classifying;
    t.promptShown = c.where == Where::atThePrompt;
    t.request(pageA);
    t.ended(pageA);
    if (c.where != Where::atThePrompt) {  // the closed prompt has ended the flow already
      ASSERT_TRUE(t.running().handledRequest);
      EXPECT_TRUE(t.running().handledRequest->pageStoppedWaiting);
    }
    EXPECT_EQ(t.called("closeAuthenticationPrompt"), c.where != Where::classifying);
    if (c.where == Where::classifying) {
      t.classify();
      EXPECT_FALSE(t.coreAnswer) << "a sign-in nobody waits for does not start";
    } else if (c.where == Where::pastThePrompt) {
      ASSERT_TRUE(t.coreAnswer);
      if (c.signsAfterwards) {
        t.signs();
      } else {
        std::exchange(t.coreAnswer, nullptr)(std::unexpected(shared::RuntimeError::description("local authentication failed")));
      }
    }
    EXPECT_FALSE(t.running().urlHandler);
    EXPECT_FALSE(t.running().handledRequest);
    EXPECT_TRUE(t.answered.empty()) << t.answered.front();
    EXPECT_EQ(t.count(stoppedWaitingToast), 1u);
    EXPECT_EQ(t.count("toast "), 1u) << "no other toast, no report button";
    EXPECT_EQ(t.count("success toast"), 0u);
    EXPECT_EQ(t.count("autoReport"), 0u);
    EXPECT_EQ(t.fakes.defaults["profileHandle"], "before");
    EXPECT_EQ(t.count("track urlHandlingFailed(flowType: localhost, failureReason: named(pageStoppedWaiting))"), 1u);
    EXPECT_EQ(t.count("track urlHandlingFailed(flowType: localhost, failureReason: named(userCanceled))"), 0u);
    EXPECT_EQ(t.count("log Error registrationAndSigning: " + std::string(credentials::url::pageStoppedWaitingLine)), 1u);
    EXPECT_EQ(t.count("log Error registrationAndSigning: Registration or signing canceled by the user"), 0u);
  }
}

TEST(PageStoppedWaiting, ARequestStillInLineIsDroppedAndTheOneBeingHandledGoesOn) {
  StoppingApp t;
  t.request(pageA);
  t.request(pageB);
  ASSERT_EQ(t.running().pendingURLs.size(), 1u);
  t.ended(pageB);
  EXPECT_TRUE(t.running().pendingURLs.empty());
  EXPECT_FALSE(t.running().handledRequest->pageStoppedWaiting);
  EXPECT_FALSE(t.called("closeAuthenticationPrompt"));
  EXPECT_EQ(t.count("log Default registrationAndSigning: The page stopped waiting for a request still in line"), 1u);

  // The flow of the other URL is not touched: it signs, answers its page and says so.
  t.signs();
  EXPECT_EQ(t.answered, std::vector<std::string>{pageA + " -> signed"});
  EXPECT_EQ(t.count("success toast Signed in."), 1u);
  EXPECT_EQ(t.fakes.defaults["profileHandle"], "h1");
  EXPECT_EQ(t.count("toast "), 0u);
  EXPECT_FALSE(t.running().urlHandler) << "the dropped request is not taken next";
  EXPECT_EQ(t.count("core "), 1u);

  // An end for a request the app no longer has changes nothing.
  t.ended(pageA);
  EXPECT_FALSE(t.running().urlHandler);
  EXPECT_EQ(t.count("log Default registrationAndSigning: The page of a request stopped waiting; no request of it"), 1u);
}

// An end that comes while its request is being validated, on its way to the line: the request
// goes no further, and nothing is sent or shown for it. Nothing of it is kept: a later request for
// the same URL (a new page) is handled.
TEST(PageStoppedWaiting, AnEndWhileTheRequestIsValidatedDropsItAndALaterOneIsHandled) {
  StoppingApp t;
  std::vector<std::function<void()>> validations;
  t.fakes.environment().core.isValidURL = [&validations](const std::string& url) {
    return Core::Effect<Core::Result<bool>>::named({url}, "isValidURL(_:)", [&validations](const auto& callback) {
      validations.push_back([callback] { callback(true); });
    });
  };
  t.request(pageA);
  ASSERT_EQ(validations.size(), 1u);
  t.ended(pageA);
  std::exchange(validations, {}).front()();
  EXPECT_FALSE(t.running().urlHandler);
  EXPECT_TRUE(t.running().pendingURLs.empty());
  EXPECT_TRUE(t.running().arrivingURLs.empty());
  EXPECT_EQ(t.count("core "), 0u);
  EXPECT_TRUE(t.answered.empty()) << t.answered.front();
  EXPECT_EQ(t.count("toast "), 0u);
  EXPECT_EQ(t.count("log Default registrationAndSigning: The page stopped waiting for a request on its way to the line: "
                    "it is dropped."),
            1u);

  t.request(pageA);
  ASSERT_EQ(validations.size(), 1u);
  std::exchange(validations, {}).front()();
  ASSERT_TRUE(t.coreAnswer) << "the later request is handled";
  t.signs();
  EXPECT_EQ(t.answered, std::vector<std::string>{pageA + " -> signed"});
  EXPECT_EQ(t.count("success toast Signed in."), 1u);
}

}  // namespace
}  // namespace app::root::testing
