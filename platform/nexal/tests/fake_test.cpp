// The scripted core: answers inline or on a chosen queue, status sequences, scripted callbacks
// and the call record.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/dispatch/ThreadPool.h"
#include "platform/dispatch/VirtualTimeLoop.h"
#include "platform/nexal/FakeNexal.h"

namespace platform::nexal {
namespace {

// Compared as a whole string, so the markers, the order of the fields and the wording all count.
const std::string kCanceled =
    R"(-->({"Domain":"signing","Name":"userCanceled","Msg":"operation cancelled by the user"})<--)";

TEST(FakeNexal, AnswersInlineInOrderThenFailsPlainly) {
  FakeNexal fake;
  fake.answerGetProfiles(std::vector<Profile>{Profile("a", "A")});
  fake.answerGetProfiles(std::unexpected(BridgeError::coreError("boom")));
  std::vector<std::expected<std::vector<Profile>, BridgeError>> answers;
  // Two answers are queued for three calls, so the last call shows what an empty queue gives: an
  // error that names the method. The answers come inside the call, which is why the results can be
  // checked without waiting.
  for (int i = 0; i < 3; ++i) fake.getProfiles([&](auto result) { answers.push_back(std::move(result)); });
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]->front().handle, "a");
  EXPECT_EQ(answers[1].error().localizedDescription(), "boom");
  EXPECT_EQ(answers[2].error().localizedDescription(), "FakeNexal: no answer queued for getProfiles");
}

TEST(FakeNexal, AnswersOnAChosenQueue) {
  auto loop = std::make_shared<dispatch::VirtualTimeLoop>();
  FakeNexal fake;
  // The second argument moves the answer to the loop. Nothing runs there until runUntilIdle(), so
  // `answer` has to stay empty after the call itself.
  fake.answerIsValidUrl(true, loop);
  std::optional<bool> answer;
  fake.isValidUrl("u", "s", [&](auto result) { answer = *result; });
  EXPECT_FALSE(answer);  // not inside the call
  loop->runUntilIdle();
  EXPECT_EQ(answer, true);

  auto pool = std::make_shared<dispatch::ThreadPool>();
  fake.answerCancel({}, pool);
  // The promise carries the answering thread's id back to the test. get() blocks until the pool
  // has answered, which also keeps the captured promise alive long enough.
  std::promise<std::thread::id> thread;
  fake.cancel([&](auto) { thread.set_value(std::this_thread::get_id()); });
  EXPECT_NE(thread.get_future().get(), std::this_thread::get_id());
}

TEST(FakeNexal, TransfersReportTheirStatusesToTheCopyThenAnswer) {
  FakeNexal fake;
  // Scripts and answers are set on `fake` but used through the copy, so the two must share them.
  // The text of `received` is empty and still has to appear as an event of its own, before the
  // final "done".
  fake.scriptExportStatuses({{CoreExportStatus::Case::started, "c1"}, {CoreExportStatus::Case::token, "c2"},
                             {CoreExportStatus::Case::received, ""}});
  fake.answerExport({});
  std::vector<std::string> events;
  auto copy = fake.copy(ExportProgressHandler([&](CoreExportStatus status) { events.push_back(status.text); }));
  copy->exportProfiles({"a", "b"}, "https://x", [&](auto result) { events.push_back(result ? "done" : "failed"); });
  EXPECT_EQ(events, (std::vector<std::string>{"c1", "c2", "", "done"}));

  fake.scriptImportStatuses({{CoreImportStatus::Case::manifestReceived, "a|b"}});
  fake.answerImport(std::vector<Profile>{Profile("a", "A")});
  std::vector<CoreImportStatus> statuses;
  auto importer = fake.copy(ImportProgressHandler([&](CoreImportStatus status) { statuses.push_back(status); }));
  importer->importProfiles("code", "https://y", [](auto) {});
  EXPECT_EQ(statuses, (std::vector<CoreImportStatus>{{CoreImportStatus::Case::manifestReceived, "a|b"}}));

  // Every copy records into the one call record.
  EXPECT_EQ(fake.calls(), (std::vector<FakeNexal::RecordedCall>{{FakeNexal::Call::exportProfiles, {"a|b", "https://x"}},
                                                                {FakeNexal::Call::importProfiles, {"code", "https://y"}}}));
}

TEST(FakeNexal, ScriptedPromptAndAskToSign) {
  // Holds the prompt's completion, so the test decides when the call may go on.
  std::function<void(bool)> pending;
  std::vector<std::optional<std::string>> asked;
  FakeNexal fake([&](AuthenticationPrompt, std::function<void(bool)> completion) { pending = std::move(completion); },
                 [&](std::optional<std::string> operation, bool skip, auto completion) {
                   EXPECT_FALSE(skip);
                   asked.push_back(operation);
                   completion({});
                 });
  HandleUrlResponse response{HandleUrlResponse::SelfIssue{Profile("h", "n"), "self-issue", "https://r"}};
  fake.answerHandleURL(response);

  fake.scriptPrompt({"App", {{"Profile", "n"}}});
  fake.scriptAskToSign();
  std::optional<std::expected<HandleUrlResponse, BridgeError>> answer;
  fake.handleURL("corvane://self-issue?x", TrustedSource::untrustedSource, [&](auto result) { answer = result; });
  // Stops here if no prompt was shown, because calling an empty std::function throws.
  ASSERT_TRUE(pending);
  EXPECT_FALSE(answer);  // waits for the prompt
  pending(true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(**answer, response);
  EXPECT_EQ(asked.size(), 1u);

  // The prompt is scripted again for the second call, but no new answer is queued: a refusal must
  // produce the cancel error by itself. Ask-to-sign is not scripted either.
  fake.scriptPrompt({"App", {}});
  answer.reset();
  fake.handleURL("corvane://self-issue?y", TrustedSource::inactiveFeature, [&](auto result) { answer = result; });
  pending(false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error().localizedDescription(), kCanceled);
  EXPECT_EQ(fake.calls().back(), (FakeNexal::RecordedCall{FakeNexal::Call::handleURL, {"corvane://self-issue?y", "inactiveFeature"}}));
}

}  // namespace
}  // namespace platform::nexal
