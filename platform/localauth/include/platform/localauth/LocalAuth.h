#pragma once

// Local authentication of the person at the device: a context that says whether it can ask, and
// asks. The Linux context checks the account password through the PAM service "corvane"; the
// password itself comes from a prompt the program supplies (a dialog on its GUI thread).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform::localauth {

// The error codes a reply tells apart. The numbers are the platform's own.
namespace ErrorCode {
inline constexpr int authenticationFailed = -1;
inline constexpr int userCancel = -2;
inline constexpr int systemCancel = -4;
inline constexpr int notAvailable = -6;
inline constexpr int appCancel = -9;
// Any other failure of the evaluation (a PAM code other than a refused password).
inline constexpr int platformError = -1000;
}  // namespace ErrorCode

struct Error {
  int code = ErrorCode::platformError;
  std::string localizedDescription;
  friend bool operator==(const Error&, const Error&) = default;
};

// The evaluation's answer: a success flag and, on failure, the error.
using Reply = std::function<void(bool success, std::optional<Error> error)>;

// One request's context. `evaluate` replies exactly once, on a thread of its own choosing.
class Context {
 public:
  virtual ~Context() = default;
  virtual bool canEvaluate() = 0;
  // Why it cannot evaluate, in words that name the cause and the fix; none when it can, or when
  // the context cannot tell.
  virtual std::optional<std::string> unavailableReason() { return std::nullopt; }
  virtual void evaluate(const std::string& reason, Reply reply) = 0;
};

// The PAM service every check uses, and the file that must exist for it in the service folder.
inline constexpr const char* kServiceName = "corvane";
inline constexpr const char* kSystemServiceFolder = "/etc/pam.d";
// The setting that names another service folder (tests and administrators).
inline constexpr const char* kConfdirVariable = "CORVANE_PAM_CONFDIR";

// The service folder setting as read: the folder when it is acceptable, else the reason it was
// ignored. Acceptable means a directory owned by `uid` that neither group nor others can write.
struct ConfdirSetting {
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> error;
  friend bool operator==(const ConfdirSetting&, const ConfdirSetting&) = default;
};
ConfdirSetting readConfdirSetting(const char* value, uid_t uid);
// The setting of this process (read from the environment on every call); an ignored setting
// writes one error line to standard error.
ConfdirSetting confdirSetting();

// One PAM conversation's outcome: the PAM code and its text.
struct PamOutcome {
  int code = 0;
  std::string message;
};

// Runs the service's auth and account stacks for `user` once, with `password` as the answer to
// every echo-off prompt (other prompts get an empty answer). `confdir` empty means the system's
// folder. The caller's password buffer is left to the caller; every copy made here is wiped.
PamOutcome authenticate(const std::optional<std::filesystem::path>& confdir, const std::string& user,
                        const std::string& password, const char* service = kServiceName);

// A password that wipes its bytes when dropped.
class Password {
 public:
  Password() = default;
  explicit Password(std::string text);
  Password(Password&& other) noexcept;
  Password& operator=(Password&& other) noexcept;
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password();
  const std::string& text() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

// Asks the person for the password, for `reason`; `previousFailed` is true on a retry after a
// refused password. The answer comes once, on any thread: the password, or none when the person
// cancelled (or the program is quitting).
using PasswordPrompt =
    std::function<void(const std::string& reason, bool previousFailed, std::function<void(std::optional<Password>)> answer)>;

// What the PAM context needs of its surroundings; each is a seam.
struct PamSeams {
  // Whether a GUI is there to ask on.
  std::function<bool()> guiPresent;
  // Whether the service file exists in the service folder.
  std::function<bool(const std::filesystem::path& serviceFile)> serviceFileExists;
  // Whether the user has an account password to check (not asked while a service folder is set).
  std::function<bool()> userHasPassword;
  // The service folder setting.
  std::function<ConfdirSetting()> confdir;
  // The PAM run, on the worker.
  std::function<PamOutcome(const std::optional<std::filesystem::path>& confdir, const std::string& user,
                           const std::string& password)>
      authenticate;
  // Runs a task on a worker thread.
  std::function<void(std::function<void()>)> runOnWorker;
  // The name of the calling user.
  std::function<std::string()> userName;
};

// The live seams, with `guiPresent` false until the program sets it.
PamSeams livePamSeams();

// How many refused passwords end an evaluation.
inline constexpr int kMaximumAttempts = 3;

// The PAM context: `canEvaluate` needs a GUI, the service file and (without a service folder
// setting) an account password. `evaluate` asks for the password, then runs PAM on a worker;
// a refused password is asked again, up to three times. Results: success; a cancelled prompt
// `userCancel`; three refusals `authenticationFailed` ("Authentication failed"); any other PAM
// code `platformError` with PAM's text. The reply comes on the worker (or, for a cancel, on the
// thread the prompt answered on).
std::unique_ptr<Context> makePamContext(PamSeams seams, PasswordPrompt prompt);

}  // namespace platform::localauth
