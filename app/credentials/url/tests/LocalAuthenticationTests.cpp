/*
 * These tests check how promptForLocalAuthentication turns the reply of an authentication context
 * into one answer for its caller. The fixture installs a factory that hands out fake contexts, all
 * tied to one shared script that sets their behaviour and records what was asked. Most tests go
 * through run(), which blocks until the answer arrives, so the script has to be set up before the
 * call. The last test installs its own factory, whose contexts keep their replies back, to see
 * what happens while several checks are open.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "FakeLocalAuthContext.h"
#include "app/credentials/url/LocalAuthentication.h"
#include "app/ui/LocalizedString.h"

using namespace app::credentials::url;
using platform::localauth::Error;
using platform::nexal::AuthenticationFailure;
namespace codes = platform::localauth::ErrorCode;
using corvane::testing::FakeLocalAuthContext;
using corvane::testing::FakeLocalAuthScript;
using Result = std::expected<void, AuthenticationFailure>;

namespace {

class LocalAuthentication : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds its own shared pointer, so the script stays alive for as long as the
    // factory does.
    setLocalAuthenticationContextFactory(
        [script = script] { return std::make_unique<FakeLocalAuthContext>(script); });
  }
  // The factory outlives the fixture object unless it is taken out here, and the next test would
  // start with it.
  void TearDown() override { setLocalAuthenticationContextFactory(nullptr); }

  // Runs the callback and waits for its one answer; counts the answers.
  Result run(std::optional<std::string> operation, bool skip = false) {
    // The counter is shared with the callback, so a late second answer still finds it valid after
    // run() has returned.
    auto answers = std::make_shared<std::atomic<int>>(0);
    std::promise<Result> done;
    promptForLocalAuthentication(std::move(operation), skip, [&done, answers](Result result) {
      // Only the first answer touches the promise; setting it twice would throw and hide the real
      // failure, which is the count below.
      if (answers->fetch_add(1) == 0) done.set_value(std::move(result));
    });
    Result result = done.get_future().get();
    EXPECT_EQ(answers->load(), 1);
    return result;
  }

  std::shared_ptr<FakeLocalAuthScript> script = std::make_shared<FakeLocalAuthScript>();
};

}  // namespace

TEST_F(LocalAuthentication, SkipAnswersSuccessAtOnceWithoutAContext) {
  // Read right after the call without any waiting, so the skip path has to answer before the
  // function returns.
  bool answered = false;
  promptForLocalAuthentication("export", true, [&answered](Result result) {
    EXPECT_TRUE(result.has_value());
    answered = true;
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(script->contextsMade.load(), 0);
}

TEST_F(LocalAuthentication, ReasonIsTheExportTextOnlyForExportExactly) {
  const std::string exportReason = app::ui::LocalizedString::biometricPromptExportMacOS().text();
  const std::string genericReason = app::ui::LocalizedString::biometricPromptGeneric().text();
  // If both texts were equal, the cases below could not tell which one was chosen.
  ASSERT_NE(exportReason, genericReason);
  // The match is exact: a capital letter or a trailing space is enough to fall back to the generic
  // text.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"export", exportReason}, {"Export", genericReason}, {"", genericReason},
      {std::nullopt, genericReason}, {"export ", genericReason}, {"sign", genericReason}};
  for (const auto& [operation, reason] : cases) {
    // The script is shared by all rounds, so the recorded reasons are cleared to make the count of
    // one belong to this round.
    script->reasons.clear();
    ASSERT_TRUE(run(operation).has_value());
    ASSERT_EQ(script->reasons.size(), 1u);
    EXPECT_EQ(script->reasons.front(), reason) << operation.value_or("(none)");
  }
  EXPECT_EQ(biometricPromptReason(true), exportReason);
}

TEST_F(LocalAuthentication, ACaseThatCannotEvaluateIsNotAvailableWithoutAPrompt) {
  script->canEvaluate = false;
  EXPECT_EQ(run(std::nullopt), Result(std::unexpected(AuthenticationFailure::notAvailable())));
  // No recorded reason means that evaluate was never reached.
  EXPECT_TRUE(script->reasons.empty());
}

TEST_F(LocalAuthentication, OnlyAnExplicitSuccessWithoutAnErrorSucceeds) {
  // The first two members are what the context replies with; the last is what the caller must
  // receive.
  struct Case {
    bool success;
    std::optional<Error> error;
    Result expected;
  };
  // A generic failure carries the error's own text on to the caller, while the cancel codes drop
  // theirs: "x" never appears in an expected result.
  const auto generic = [](std::string text) { return Result(std::unexpected(AuthenticationFailure::generic(text))); };
  const Result canceled = std::unexpected(AuthenticationFailure::canceled());
  const std::vector<Case> cases = {
      {true, std::nullopt, Result()},
      // A failure without an error must not pass.
      {false, std::nullopt, generic("Authentication failed")},
      {false, Error{codes::userCancel, "Canceled by user."}, canceled},
      {false, Error{codes::systemCancel, "x"}, canceled},
      {false, Error{codes::appCancel, "x"}, canceled},
      // An error wins over a success flag.
      {true, Error{codes::userCancel, "x"}, canceled},
      {false, Error{codes::authenticationFailed, "Authentication failed"}, generic("Authentication failed")},
      {false, Error{codes::platformError, "Module is unknown"}, generic("Module is unknown")},
      {false, Error{-3, "fallback"}, generic("fallback")},
  };
  for (const Case& c : cases) {
    script->success = c.success;
    script->error = c.error;
    // The trace prints the flag and the error code, with 0 for a case that has no error.
    EXPECT_EQ(run(std::nullopt), c.expected) << c.success << (c.error ? c.error->code : 0);
  }
}

TEST_F(LocalAuthentication, EachRequestHasItsOwnContextKeptUntilTheReply) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(std::nullopt).has_value());
  EXPECT_EQ(script->contextsMade.load(), 3);
  // All three requests have been answered by now, so none of their contexts may still be held.
  EXPECT_EQ(script->contextsAlive.load(), 0);
}

TEST_F(LocalAuthentication, TheAnswerComesOnTheRepliesThread) {
  script->replyOnAnotherThread = true;
  std::promise<std::thread::id> done;
  // Capturing the local promise by reference works because the get() below waits for the callback
  // before the scope ends.
  promptForLocalAuthentication(std::nullopt, false, [&done](Result) { done.set_value(std::this_thread::get_id()); });
  EXPECT_NE(done.get_future().get(), std::this_thread::get_id());
}

// A sign-in nobody waits for any more ends at once as cancelled; its check, answered later by the
// person, answers nothing more. A registration's and an export's checks go on to their own answers.
TEST_F(LocalAuthentication, AnEndedSignInIsCancelledAtOnceAndLeavesOtherChecksAlone) {
  // Contexts that hold their reply until the test gives it.
  struct Held final : platform::localauth::Context {
    // Both references point at locals of the test, so no context may outlive it; the count of
    // living ones is checked at the end.
    explicit Held(std::vector<platform::localauth::Reply>& replies, std::atomic<int>& alive)
        : replies_(replies), alive_(alive) {
      ++alive_;
    }
    ~Held() override { --alive_; }
    bool canEvaluate() override { return true; }
    // Stores the reply instead of calling it, which leaves the check open until the test answers
    // it by hand.
    void evaluate(const std::string&, platform::localauth::Reply reply) override { replies_.push_back(std::move(reply)); }
    std::vector<platform::localauth::Reply>& replies_;
    std::atomic<int>& alive_;
  };
  std::vector<platform::localauth::Reply> replies;
  std::atomic<int> alive{0};
  // Takes the place of the factory from SetUp for this test only; TearDown removes it like the
  // other.
  setLocalAuthenticationContextFactory([&] { return std::make_unique<Held>(replies, alive); });

  // Index 0, the request without an operation, is the sign-in; the other two must survive its end.
  const std::vector<std::optional<std::string>> operations = {std::nullopt, "register", "export"};
  // One list per request, so a second answer shows up as a size of 2 instead of overwriting the
  // first. It is sized up front because the callbacks index into it.
  std::vector<std::vector<Result>> answers(operations.size());
  for (std::size_t i = 0; i < operations.size(); ++i) {
    promptForLocalAuthentication(operations[i], false, [&answers, i](Result result) { answers[i].push_back(result); });
  }
  // All three checks are open at once, with their replies stored in request order.
  ASSERT_EQ(replies.size(), operations.size());

  endSignInLocalAuthentication();
  // Nothing is waited for here: the cancelled answer has to arrive inside the call that ends the
  // sign-in.
  ASSERT_EQ(answers[0].size(), 1u);
  EXPECT_EQ(answers[0][0], Result(std::unexpected(AuthenticationFailure::canceled())));
  EXPECT_TRUE(answers[1].empty());
  EXPECT_TRUE(answers[2].empty());

  // The person answers every check; the ended sign-in's answer goes nowhere.
  for (auto& reply : std::exchange(replies, {})) reply(true, std::nullopt);
  // The late success for the sign-in must not add a second answer to the cancelled one.
  EXPECT_EQ(answers[0].size(), 1u);
  EXPECT_EQ(answers[1], std::vector<Result>{Result{}});
  EXPECT_EQ(answers[2], std::vector<Result>{Result{}});
  EXPECT_EQ(alive.load(), 0);
  endSignInLocalAuthentication();  // nothing is left to end
  EXPECT_EQ(answers[0].size(), 1u);
}
