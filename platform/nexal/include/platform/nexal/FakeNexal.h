// A scripted credential core for tests: answers queued per call, delivered inline or on a chosen
// queue, status sequences for transfers, scripted prompt and ask-to-sign callbacks, and a record
// of every call.
#pragma once

#include <any>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/TaskQueue.h"
#include "platform/nexal/Nexal.h"

namespace platform::nexal {

class FakeNexal final : public Nexal {
 public:
  enum class Call {
    getProfiles,
    deleteProfile,
    handleURL,
    isValidUrl,
    checkRetirement,
    exportProfiles,
    importProfiles,
    cancel,
    migrate,
    crashTest,
    createProfile,
  };

  struct RecordedCall {
    Call call;
    std::vector<std::string> arguments;  // the call's arguments as texts, in order
    bool operator==(const RecordedCall&) const = default;
  };

  // Where an answer goes: inline inside the call (null), or posted to the queue.
  using Queue = std::shared_ptr<dispatch::TaskQueue>;

  // The callbacks a handleURL may be scripted to call (see scriptPrompt, scriptAskToSign).
  explicit FakeNexal(AuthenticationPromptHandler authenticationPrompt = {}, AskToSignHandler askToSign = {});

  // Queues the next answer of a call. Calls without a queued answer fail with
  // "FakeNexal: no answer queued for <call>".
  void answerGetProfiles(std::expected<std::vector<Profile>, BridgeError> answer, Queue on = {});
  void answerDeleteProfile(std::expected<void, BridgeError> answer, Queue on = {});
  void answerHandleURL(std::expected<HandleUrlResponse, BridgeError> answer, Queue on = {});
  void answerIsValidUrl(std::expected<bool, BridgeError> answer, Queue on = {});
  void answerCheckRetirement(std::expected<CheckRetireResponse, BridgeError> answer, Queue on = {});
  void answerExport(std::expected<void, BridgeError> answer, Queue on = {});
  void answerImport(std::expected<std::vector<Profile>, BridgeError> answer, Queue on = {});
  void answerCancel(std::expected<void, BridgeError> answer, Queue on = {});
  void answerMigrate(std::expected<void, BridgeError> answer, Queue on = {});
  void answerCrashTest(std::expected<void, BridgeError> answer, Queue on = {});
  void answerCreateProfile(std::expected<void, BridgeError> answer, Queue on = {});

  // Statuses the next export or import reports to its copy's handler, in order, before its answer
  // (on the same queue as the answer).
  void scriptExportStatuses(std::vector<CoreExportStatus> statuses);
  void scriptImportStatuses(std::vector<CoreImportStatus> statuses);

  // The next handleURL first shows this prompt and waits for its completion; a refusal (or a
  // dropped completion) answers the user-canceled error instead of the queued answer.
  void scriptPrompt(AuthenticationPrompt prompt);
  // The next handleURL asks to sign (after any prompt); a failure answers the user-canceled error
  // when canceled, "localAuthenticationFailed" otherwise.
  void scriptAskToSign();

  // Every call so far, in order, across all copies.
  std::vector<RecordedCall> calls() const;

  // Nexal
  void getProfiles(Callback<std::vector<Profile>> callback) override;
  void deleteProfile(std::string handle, Callback<void> callback) override;
  void handleURL(std::string from, TrustedSource trusted, Callback<HandleUrlResponse> callback) override;
  void isValidUrl(std::string url, std::string scheme, Callback<bool> callback) override;
  void checkRetirement(std::string value, Callback<CheckRetireResponse> callback) override;
  std::shared_ptr<Nexal> copy(ExportProgressHandler withExportProgress) override;
  std::shared_ptr<Nexal> copy(ImportProgressHandler withImportProgress) override;
  void exportProfiles(std::vector<std::string> handles, std::string url, Callback<void> callback) override;
  void importProfiles(std::string code, std::string url, Callback<std::vector<Profile>> callback) override;
  void cancel(Callback<void> callback) override;
  void migrate(std::string boltPath, std::string sqlPath, Callback<void> callback) override;
  void crashTest(Callback<void> callback) override;
  void createProfile(std::string handle, std::string name, std::string logoURL, std::optional<std::string> loginURI,
                     std::optional<std::string> enrollURI, Callback<void> callback) override;

 private:
  struct State;
  FakeNexal(std::shared_ptr<State> state);

  template <class T>
  void enqueue(Call call, std::expected<T, BridgeError> answer, Queue on);
  template <class T>
  void respond(Call call, std::vector<std::string> arguments, Callback<T> callback);

  std::shared_ptr<State> state_;
  ExportProgressHandler exportProgress_;
  ImportProgressHandler importProgress_;
};

// The name of a call, as the call record and the "no answer" text write it.
std::string_view toString(FakeNexal::Call call);

}  // namespace platform::nexal
