/*
 * Checks the account password of the person at the device by running a PAM service, and gives the
 * result through a reply. `PamContext` keeps the seams and the prompt; each `evaluate` starts an
 * `Evaluation` with its own copies, which goes from prompt to worker to PAM and, after a refusal,
 * back to the prompt until `finish`. The password travels in a `Password`, then in a local copy
 * that `converse` answers PAM from. The service folder is the environment's when
 * `readConfdirSetting` accepts it, else the system's.
 */
#include "platform/localauth/LocalAuth.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/device/LocalAuthentication.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/ProcessRunner.h"

namespace platform::localauth {

namespace {

// Overwrites the whole buffer, also what a move left behind in a short string's inline storage.
void wipe(std::string& text) {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

// The conversation: the password for echo-off prompts, an empty answer for everything else.
// Answers are malloc'ed, as PAM frees them.
int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0 || messages == nullptr || responses == nullptr) return PAM_CONV_ERR;
  const auto* password = static_cast<const std::string*>(data);
  // Zeroed memory leaves `resp` null for messages that ask nothing, and the cleanup below relies
  // on that to skip them.
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const bool secret = messages[i]->msg_style == PAM_PROMPT_ECHO_OFF;
    const bool asks = secret || messages[i]->msg_style == PAM_PROMPT_ECHO_ON;
    if (!asks) continue;
    answers[i].resp = ::strdup(secret ? password->c_str() : "");
    // A failed conversation hands PAM no array, so the answers made so far, which may hold the
    // password, are wiped and freed here.
    if (answers[i].resp == nullptr) {
      for (int j = 0; j < i; ++j) {
        if (answers[j].resp) {
          ::explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
          std::free(answers[j].resp);
        }
      }
      std::free(answers);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

std::string currentUserName() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_name ? std::string(entry->pw_name) : std::string();
}

bool accountHasPassword() {
  const device::ToolRun run = [](const std::string& path, const std::vector<std::string>& arguments) {
    const auto out = foundation::ProcessRunner::run(path, arguments);
    return device::ToolOutput{out.terminationStatus, out.standardOutput, out.standardError};
  };
  return device::canEvaluatePolicy(device::LAPolicy::deviceOwnerAuthentication, run).canEvaluate;
}

// The state one evaluation shares between the prompt, the worker and the retries.
struct Evaluation : std::enable_shared_from_this<Evaluation> {
  PamSeams seams;
  PasswordPrompt prompt;
  std::optional<std::filesystem::path> confdir;
  std::string user;
  std::string reason;
  Reply reply;
  int refused = 0;

  void ask(bool previousFailed) {
    // The closures hold `self`, so the evaluation outlives the context that started it. This works
    // only for an object owned by a `shared_ptr`, which is why `evaluate` uses `make_shared`.
    auto self = shared_from_this();
    prompt(reason, previousFailed, [self](std::optional<Password> password) {
      if (!password) {
        self->finish(false, Error{ErrorCode::userCancel, "Canceled by user."});
        return;
      }
      // `std::function` needs a copyable callable and `Password` can only be moved, so the task
      // shares it; the last copy to go wipes the bytes.
      auto held = std::make_shared<Password>(std::move(*password));
      self->seams.runOnWorker([self, held] { self->check(*held); });
    });
  }

  // Counts refusals only, as `++refused` runs just for PAM_AUTH_ERR. The first two make it 1 and 2
  // and ask again; the third makes it 3, fails `3 < 3` and falls to the next branch, which ends
  // the evaluation. An expired account, for example, has another code and ends it at once.
  void check(const Password& password) {
    const PamOutcome outcome = seams.authenticate(confdir, user, password.text());
    if (outcome.code == PAM_SUCCESS) {
      finish(true, std::nullopt);
    } else if (outcome.code == PAM_AUTH_ERR && ++refused < kMaximumAttempts) {
      // This call comes from the worker, so a prompt that shows a dialog has to get to the GUI
      // thread by itself.
      ask(true);
    } else if (outcome.code == PAM_AUTH_ERR) {
      finish(false, Error{ErrorCode::authenticationFailed, "Authentication failed"});
    } else {
      finish(false, Error{ErrorCode::platformError, outcome.message});
    }
  }

  void finish(bool success, std::optional<Error> error) {
    // `reply` is emptied before the call, so a second `finish` would find nothing to call.
    Reply done = std::exchange(reply, nullptr);
    if (done) done(success, std::move(error));
  }
};

class PamContext final : public Context {
 public:
  PamContext(PamSeams seams, PasswordPrompt prompt) : seams_(std::move(seams)), prompt_(std::move(prompt)) {}

  bool canEvaluate() override { return !unavailableReason(); }

  // The first check that fails gives the reason. Nothing is cached: each call asks the seams
  // again, so the answer follows changes in the setting or the service file.
  std::optional<std::string> unavailableReason() override {
    if (!seams_.guiPresent || !seams_.guiPresent())
      return std::string("there is no display to ask for your password on. Use Corvane in a desktop session.");
    const ConfdirSetting setting = seams_.confdir();
    const std::filesystem::path folder = setting.folder.value_or(kSystemServiceFolder);
    const std::filesystem::path service = folder / kServiceName;
    if (!seams_.serviceFileExists(service))
      return "the PAM service \"" + std::string(kServiceName) + "\" is not set up. An administrator can add " +
             service.string() + ".";
    // A service folder of one's own decides by its stack alone.
    if (!setting.folder && !seams_.userHasPassword())
      return std::string("your account has no password to check. Set one with passwd.");
    return std::nullopt;
  }

  void evaluate(const std::string& reason, Reply reply) override {
    auto evaluation = std::make_shared<Evaluation>();
    evaluation->seams = seams_;
    evaluation->prompt = prompt_;
    // Folder and user are read once per evaluation, so a retry runs against the same service as
    // the first attempt.
    evaluation->confdir = seams_.confdir().folder;
    evaluation->user = seams_.userName();
    evaluation->reason = reason;
    evaluation->reply = std::move(reply);
    evaluation->ask(false);
  }

 private:
  PamSeams seams_;
  PasswordPrompt prompt_;
};

}  // namespace

Password::Password(std::string text) : text_(std::move(text)) { localauth::wipe(text); }

// Moving a short string copies its characters, so the source still holds the password until it is
// wiped.
Password::Password(Password&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Password& Password::operator=(Password&& other) noexcept {
  // Without this test, assigning a password to itself would erase it. The old bytes are wiped
  // first because the move may release their buffer.
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

Password::~Password() { wipe(); }

void Password::wipe() { localauth::wipe(text_); }

ConfdirSetting readConfdirSetting(const char* value, uid_t uid) {
  if (value == nullptr || *value == '\0') return {};
  const std::string folder(value);
  struct stat info {};
  if (folder.front() != '/') {
    return {std::nullopt, fmt::format("{} ignored: \"{}\" is not an absolute path", kConfdirVariable, folder)};
  }
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return {std::nullopt, fmt::format("{} ignored: \"{}\" is not a folder", kConfdirVariable, folder)};
  }
  if (info.st_uid != uid) {
    return {std::nullopt, fmt::format("{} ignored: \"{}\" belongs to another user", kConfdirVariable, folder)};
  }
  // Mode 0770 leaves the group bit 020 and is refused; 0703 leaves 002 and is refused; 0755 leaves
  // 0 and passes.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {std::nullopt, fmt::format("{} ignored: others can write to \"{}\"", kConfdirVariable, folder)};
  }
  return {std::filesystem::path(folder), std::nullopt};
}

ConfdirSetting confdirSetting() {
  ConfdirSetting setting = readConfdirSetting(std::getenv(kConfdirVariable), ::getuid());
  if (setting.error) std::fprintf(stderr, "error: %s\n", setting.error->c_str());
  return setting;
}

PamOutcome authenticate(const std::optional<std::filesystem::path>& confdir, const std::string& user,
                        const std::string& password, const char* service) {
  // The conversation reads its own copy, wiped before this returns.
  std::string secret = password;
  const pam_conv conversation{&converse, &secret};
  pam_handle_t* handle = nullptr;
  const std::string folder = confdir ? confdir->string() : std::string();
  int code = ::pam_start_confdir(service, user.c_str(), &conversation, confdir ? folder.c_str() : nullptr, &handle);
  if (code != PAM_SUCCESS) {
    wipe(secret);
    return {code, handle ? ::pam_strerror(handle, code) : fmt::format("PAM could not start (code {})", code)};
  }
  code = ::pam_authenticate(handle, 0);
  // The account stack runs only after the password was accepted, and its code then replaces the
  // success, so an expired account still fails.
  if (code == PAM_SUCCESS) code = ::pam_acct_mgmt(handle, 0);
  PamOutcome outcome{code, ::pam_strerror(handle, code)};
  ::pam_end(handle, code);
  wipe(secret);
  return outcome;
}

PamSeams livePamSeams() {
  PamSeams seams;
  seams.guiPresent = [] { return false; };
  seams.serviceFileExists = [](const std::filesystem::path& file) {
    // The overload with an error code does not throw, so a folder that cannot be searched counts
    // as having no service file.
    std::error_code error;
    return std::filesystem::is_regular_file(file, error);
  };
  seams.userHasPassword = [] { return accountHasPassword(); };
  seams.confdir = [] { return confdirSetting(); };
  seams.authenticate = [](const std::optional<std::filesystem::path>& confdir, const std::string& user,
                          const std::string& password) { return authenticate(confdir, user, password); };
  seams.runOnWorker = [](std::function<void()> task) { dispatch::globalQueue()->post(std::move(task)); };
  seams.userName = [] { return currentUserName(); };
  return seams;
}

std::unique_ptr<Context> makePamContext(PamSeams seams, PasswordPrompt prompt) {
  return std::make_unique<PamContext>(std::move(seams), std::move(prompt));
}

}  // namespace platform::localauth
