/*
 * Answers the bridge's calls from results queued in advance and keeps a list of the calls with
 * their arguments as text. An answer function queues a result under its call; the matching call
 * reaches respond(), which records it, takes the oldest result and hands it to the callback.
 * handleURL() can first run a scripted prompt and signing question, and a refusal there uses up no
 * result. Values made by copy() share one State, while progress handlers belong to a single value.
 * The State's mutex is released before a handler or callback runs, so these may call back into the
 * fake.
 */
#include "platform/nexal/FakeNexal.h"

#include <utility>

#include <fmt/format.h>

namespace platform::nexal {

namespace {

// One queued result and where to deliver it. It is stored in a std::any, so it has to stay
// copyable.
template <class T>
struct Scripted {
  std::expected<T, BridgeError> answer;
  FakeNexal::Queue on;
};

// Records a missing value as "nil", which keeps it apart from an empty string in the recorded
// arguments.
std::string describe(const std::optional<std::string>& text) { return text ? *text : std::string("nil"); }

std::string describe(TrustedSource source) {
  switch (source) {
    case TrustedSource::trustedSource: return "trustedSource";
    case TrustedSource::untrustedSource: return "untrustedSource";
    case TrustedSource::inactiveFeature: return "inactiveFeature";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new one is not handled.
  return "?";
}

// Runs `work` inline or on the queue.
void deliver(const FakeNexal::Queue& on, std::function<void()> work) {
  // Without a queue the work has finished by the time the caller's call returns; with one, it runs
  // whenever the queue gets to it.
  if (on) {
    on->post([work = std::move(work)] { work(); });
  } else {
    work();
  }
}

}  // namespace

// The names used in the error for a call with no queued answer. Two differ from their enumerators:
// exportProfiles gives "export" and importProfiles gives "import".
std::string_view toString(FakeNexal::Call call) {
  switch (call) {
    case FakeNexal::Call::getProfiles: return "getProfiles";
    case FakeNexal::Call::deleteProfile: return "deleteProfile";
    case FakeNexal::Call::handleURL: return "handleURL";
    case FakeNexal::Call::isValidUrl: return "isValidUrl";
    case FakeNexal::Call::checkRetirement: return "checkRetirement";
    case FakeNexal::Call::exportProfiles: return "export";
    case FakeNexal::Call::importProfiles: return "import";
    case FakeNexal::Call::cancel: return "cancel";
    case FakeNexal::Call::migrate: return "migrate";
    case FakeNexal::Call::crashTest: return "crashTest";
    case FakeNexal::Call::createProfile: return "createProfile";
  }
  return "?";
}

// Held by shared_ptr from each copy and from handleURL()'s pending steps, so it outlives the value
// a call was made on. The two handlers are set at construction and read without the lock; the
// mutex guards the other fields.
struct FakeNexal::State {
  AuthenticationPromptHandler authenticationPrompt;
  AskToSignHandler askToSign;
  mutable std::mutex mutex;
  // Each deque holds Scripted<T> with the T of that call's callback, oldest first.
  std::map<Call, std::deque<std::any>> answers;
  std::vector<RecordedCall> calls;
  std::vector<CoreExportStatus> exportStatuses;
  std::vector<CoreImportStatus> importStatuses;
  // The prompt and the signing flag apply to one handleURL(), which clears both as it starts.
  std::optional<AuthenticationPrompt> prompt;
  bool askToSignScripted = false;
};

FakeNexal::FakeNexal(AuthenticationPromptHandler authenticationPrompt, AskToSignHandler askToSign)
    : state_(std::make_shared<State>()) {
  state_->authenticationPrompt = std::move(authenticationPrompt);
  state_->askToSign = std::move(askToSign);
}

FakeNexal::FakeNexal(std::shared_ptr<State> state) : state_(std::move(state)) {}

// T must be exactly the type respond() uses for the same call: the std::any_cast there throws
// std::bad_any_cast on a mismatch. The typed answer functions below keep the two in step.
template <class T>
void FakeNexal::enqueue(Call call, std::expected<T, BridgeError> answer, Queue on) {
  std::lock_guard lock(state_->mutex);
  state_->answers[call].emplace_back(Scripted<T>{std::move(answer), std::move(on)});
}

// Recording the call, taking its answer and taking the scripted statuses happen under one lock, so
// two concurrent calls cannot get the same answer.
template <class T>
void FakeNexal::respond(Call call, std::vector<std::string> arguments, Callback<T> callback) {
  std::optional<Scripted<T>> scripted;
  std::vector<CoreExportStatus> exportStatuses;
  std::vector<CoreImportStatus> importStatuses;
  {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({call, std::move(arguments)});
    auto& queue = state_->answers[call];
    if (!queue.empty()) {
      // Moves the answer out of the front element, so the pop has to come after it.
      scripted = std::any_cast<Scripted<T>>(std::move(queue.front()));
      queue.pop_front();
    }
    // The statuses are used up by the next export even if the value it runs on has no progress
    // handler; they are then dropped.
    if (call == Call::exportProfiles) exportStatuses = std::exchange(state_->exportStatuses, {});
    if (call == Call::importProfiles) importStatuses = std::exchange(state_->importStatuses, {});
  }
  // An unscripted call fails with an error naming it, delivered inline because there is no queue
  // to use, so a test sees the gap instead of waiting for a callback.
  if (!scripted) {
    scripted = Scripted<T>{std::unexpected(BridgeError::coreError(
                               fmt::format("FakeNexal: no answer queued for {}", toString(call)))),
                           nullptr};
  }
  // The work owns copies of the progress handlers and does not capture `this`, so the value may be
  // gone before the queue runs it.
  deliver(scripted->on, [answer = std::move(scripted->answer), callback = std::move(callback),
                         exportStatuses = std::move(exportStatuses), importStatuses = std::move(importStatuses),
                         exportProgress = exportProgress_, importProgress = importProgress_]() mutable {
    // Progress comes before the final answer, in the scripted order.
    if (exportProgress)
      for (auto& status : exportStatuses) exportProgress(status);
    if (importProgress)
      for (auto& status : importStatuses) importProgress(status);
    if (callback) callback(std::move(answer));
  });
}

// Answers to the same call add up: two queued here serve the first and second getProfiles(), and a
// third call gets the error. The functions below work alike for their own calls.
void FakeNexal::answerGetProfiles(std::expected<std::vector<Profile>, BridgeError> answer, Queue on) {
  enqueue(Call::getProfiles, std::move(answer), std::move(on));
}
void FakeNexal::answerDeleteProfile(std::expected<void, BridgeError> answer, Queue on) {
  enqueue(Call::deleteProfile, std::move(answer), std::move(on));
}
void FakeNexal::answerHandleURL(std::expected<HandleUrlResponse, BridgeError> answer, Queue on) {
  enqueue(Call::handleURL, std::move(answer), std::move(on));
}
void FakeNexal::answerIsValidUrl(std::expected<bool, BridgeError> answer, Queue on) {
  enqueue(Call::isValidUrl, std::move(answer), std::move(on));
}
void FakeNexal::answerCheckRetirement(std::expected<CheckRetireResponse, BridgeError> answer, Queue on) {
  enqueue(Call::checkRetirement, std::move(answer), std::move(on));
}
void FakeNexal::answerExport(std::expected<void, BridgeError> answer, Queue on) {
  enqueue(Call::exportProfiles, std::move(answer), std::move(on));
}
void FakeNexal::answerImport(std::expected<std::vector<Profile>, BridgeError> answer, Queue on) {
  enqueue(Call::importProfiles, std::move(answer), std::move(on));
}
void FakeNexal::answerCancel(std::expected<void, BridgeError> answer, Queue on) {
  enqueue(Call::cancel, std::move(answer), std::move(on));
}
void FakeNexal::answerMigrate(std::expected<void, BridgeError> answer, Queue on) {
  enqueue(Call::migrate, std::move(answer), std::move(on));
}
void FakeNexal::answerCrashTest(std::expected<void, BridgeError> answer, Queue on) {
  enqueue(Call::crashTest, std::move(answer), std::move(on));
}
void FakeNexal::answerCreateProfile(std::expected<void, BridgeError> answer, Queue on) {
  enqueue(Call::createProfile, std::move(answer), std::move(on));
}

// Replaces statuses not yet used instead of adding to them.
void FakeNexal::scriptExportStatuses(std::vector<CoreExportStatus> statuses) {
  std::lock_guard lock(state_->mutex);
  state_->exportStatuses = std::move(statuses);
}
void FakeNexal::scriptImportStatuses(std::vector<CoreImportStatus> statuses) {
  std::lock_guard lock(state_->mutex);
  state_->importStatuses = std::move(statuses);
}
void FakeNexal::scriptPrompt(AuthenticationPrompt prompt) {
  std::lock_guard lock(state_->mutex);
  state_->prompt = std::move(prompt);
}
void FakeNexal::scriptAskToSign() {
  std::lock_guard lock(state_->mutex);
  state_->askToSignScripted = true;
}

std::vector<FakeNexal::RecordedCall> FakeNexal::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

void FakeNexal::getProfiles(Callback<std::vector<Profile>> callback) { respond(Call::getProfiles, {}, std::move(callback)); }

void FakeNexal::deleteProfile(std::string handle, Callback<void> callback) {
  respond(Call::deleteProfile, {std::move(handle)}, std::move(callback));
}

// With nothing scripted this is a plain respond(). Otherwise the prompt runs first, then the
// signing question, and `finish` ends the call. A handler that never answers leaves the call
// unanswered and unrecorded.
void FakeNexal::handleURL(std::string from, TrustedSource trusted, Callback<HandleUrlResponse> callback) {
  std::optional<AuthenticationPrompt> prompt;
  bool askToSign = false;
  {
    std::lock_guard lock(state_->mutex);
    // Taken under the lock and cleared, so a following handleURL() runs without these steps unless
    // they are scripted again.
    prompt = std::exchange(state_->prompt, std::nullopt);
    askToSign = std::exchange(state_->askToSignScripted, false);
  }
  if (!prompt && !askToSign) {
    respond(Call::handleURL, {std::move(from), describe(trusted)}, std::move(callback));
    return;
  }

  // The scripted steps run in order; the queued answer is taken only once they all allow.
  auto self = std::shared_ptr<FakeNexal>(new FakeNexal(state_));
  std::vector<std::string> arguments{std::move(from), describe(trusted)};
  const BridgeError canceled =
      BridgeError::structured("signing", "userCanceled", "operation cancelled by the user");
  // Ends the call: nothing means go on to the queued answer, an error means refuse with it. It may
  // run only once, since it moves the arguments and the callback out.
  auto finish = std::make_shared<std::function<void(std::optional<BridgeError>)>>(
      [self, arguments, callback](std::optional<BridgeError> refusal) mutable {
        if (!refusal) {
          self->respond(Call::handleURL, std::move(arguments), std::move(callback));
          return;
        }
        {
          // A refused call is recorded here because it bypasses respond(); its queued answer stays
          // for the next handleURL(). The block drops the lock before the callback, which could
          // otherwise deadlock by calling the fake.
          std::lock_guard lock(self->state_->mutex);
          self->state_->calls.push_back({Call::handleURL, std::move(arguments)});
        }
        if (callback) callback(std::unexpected(std::move(*refusal)));
      });
  // The second step. It passes straight through when no signing question was scripted, so an
  // allowed prompt alone leads to the queued answer.
  auto sign = [self, askToSign, finish, canceled] {
    if (!askToSign) {
      (*finish)(std::nullopt);
      return;
    }
    // A scripted question with no handler to ask counts as failed authentication, not as a cancel.
    if (!self->state_->askToSign) {
      (*finish)(BridgeError::structured("signing", "localAuthenticationFailed", "local authentication failed"));
      return;
    }
    self->state_->askToSign(std::nullopt, false, [finish, canceled](std::expected<void, AuthenticationFailure> result) {
      // A cancel answers "userCanceled"; every other failure becomes "localAuthenticationFailed",
      // whatever its kind.
      if (result) {
        (*finish)(std::nullopt);
      } else if (result.error().kind == AuthenticationFailure::Case::canceled) {
        (*finish)(canceled);
      } else {
        (*finish)(BridgeError::structured("signing", "localAuthenticationFailed", "local authentication failed"));
      }
    });
  };
  if (!prompt) {
    sign();
    return;
  }
  // With no handler to show it, a scripted prompt counts as declined, and the signing step is not
  // reached.
  if (!state_->authenticationPrompt) {
    (*finish)(canceled);
    return;
  }
  state_->authenticationPrompt(*prompt, [sign, finish, canceled](bool allowed) {
    if (allowed) {
      sign();
    } else {
      (*finish)(canceled);
    }
  });
}

void FakeNexal::isValidUrl(std::string url, std::string scheme, Callback<bool> callback) {
  respond(Call::isValidUrl, {std::move(url), std::move(scheme)}, std::move(callback));
}

void FakeNexal::checkRetirement(std::string value, Callback<CheckRetireResponse> callback) {
  respond(Call::checkRetirement, {std::move(value)}, std::move(callback));
}

// Sets just the export handler on the new value: an import handler of this one is not carried
// over. Recorded calls and queued answers are shared both ways.
std::shared_ptr<Nexal> FakeNexal::copy(ExportProgressHandler withExportProgress) {
  auto value = std::shared_ptr<FakeNexal>(new FakeNexal(state_));
  value->exportProgress_ = std::move(withExportProgress);
  return value;
}

std::shared_ptr<Nexal> FakeNexal::copy(ImportProgressHandler withImportProgress) {
  auto value = std::shared_ptr<FakeNexal>(new FakeNexal(state_));
  value->importProgress_ = std::move(withImportProgress);
  return value;
}

// The handles are recorded as one argument: "a" and "b" give "a|b", and an empty list gives an
// empty string. The URL is always the second argument.
void FakeNexal::exportProfiles(std::vector<std::string> handles, std::string url, Callback<void> callback) {
  std::string joined;
  for (const auto& handle : handles) joined += (joined.empty() ? "" : "|") + handle;
  respond(Call::exportProfiles, {std::move(joined), std::move(url)}, std::move(callback));
}

void FakeNexal::importProfiles(std::string code, std::string url, Callback<std::vector<Profile>> callback) {
  respond(Call::importProfiles, {std::move(code), std::move(url)}, std::move(callback));
}

// Answered from its own queue like the other calls; it does not stop an export or import whose
// answer is still waiting on a queue.
void FakeNexal::cancel(Callback<void> callback) { respond(Call::cancel, {}, std::move(callback)); }

// The paths are only recorded; no file is opened.
void FakeNexal::migrate(std::string boltPath, std::string sqlPath, Callback<void> callback) {
  respond(Call::migrate, {std::move(boltPath), std::move(sqlPath)}, std::move(callback));
}

void FakeNexal::crashTest(Callback<void> callback) { respond(Call::crashTest, {}, std::move(callback)); }

// Always records five arguments, so the positions hold even when a URI is missing.
void FakeNexal::createProfile(std::string handle, std::string name, std::string logoURL,
                              std::optional<std::string> loginURI, std::optional<std::string> enrollURI,
                              Callback<void> callback) {
  respond(Call::createProfile,
          {std::move(handle), std::move(name), std::move(logoURL), describe(loginURI), describe(enrollURI)},
          std::move(callback));
}

}  // namespace platform::nexal
