// The PAM context against throw-away services: each test writes its own service folder (owned by
// the test's user, 0700) with a stack of pam_permit, pam_deny or pam_exec, and answers the
// password prompt from a script.
#include <gtest/gtest.h>

#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/localauth/LocalAuth.h"

namespace fs = std::filesystem;
using namespace platform::localauth;

namespace {

// A temporary service folder; removed with the test.
class ServiceFolder {
 public:
  ServiceFolder() {
    // `mkdtemp` writes the unique name over the X's in place, so it needs a buffer of its own that
    // can be changed.
    std::string pattern = (fs::temp_directory_path() / "corvane-pam-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::chmod(path_.c_str(), 0700);
  }
  ~ServiceFolder() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void writeService(const std::string& stack) const { write(kServiceName, stack); }
  void write(const std::string& name, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                 fs::perms::owner_write) const {
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the mode changes and before PAM reads it.
    std::ofstream(path_ / name) << text;
    fs::permissions(path_ / name, perms);
  }

 private:
  fs::path path_;
};

// A script that accepts exactly the password "right" (pam_exec hands it over on standard input,
// ended by a NUL).
constexpr const char* kCheckScript =
    "#!/bin/sh\n"
    "password=$(tr -d '\\000')\n"
    "[ \"$password\" = right ]\n";

// Builds a stack that turns the script's verdict into a plain PAM answer. For "right" the script
// exits 0 and `success=1` jumps over `pam_deny` to `pam_permit`. For "wrong" the result of
// `pam_exec` is ignored and `pam_deny` ends the stack with PAM_AUTH_ERR, which the context counts
// as a refusal; a failing `pam_exec` by itself would give a different code.
std::string checkedStack(const ServiceFolder& folder) {
  folder.write("check.sh", kCheckScript, fs::perms::owner_all);
  return "auth [success=1 default=ignore] pam_exec.so quiet expose_authtok /bin/sh " + (folder.path() / "check.sh").string() +
         "\n"
         "auth requisite pam_deny.so\n"
         "auth required pam_permit.so\n"
         "account required pam_permit.so\n";
}

constexpr const char* kPermitStack = "auth required pam_permit.so\naccount required pam_permit.so\n";
constexpr const char* kDenyStack = "auth required pam_deny.so\naccount required pam_permit.so\n";

std::string userName() { return livePamSeams().userName(); }

// The seams of a test: a GUI, the real PAM run in `folder`, workers on plain threads.
PamSeams testSeams(const ServiceFolder& folder) {
  PamSeams seams = livePamSeams();
  seams.guiPresent = [] { return true; };
  // False on purpose: a context that can still evaluate shows that a set service folder skips this
  // check.
  seams.userHasPassword = [] { return false; };
  seams.confdir = [path = folder.path()] { return ConfdirSetting{path, std::nullopt}; };
  // Nothing joins these threads, so a test that evaluates has to wait for the reply before its
  // folder and prompt go out of scope.
  seams.runOnWorker = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  return seams;
}

// A prompt that answers from a list (none: cancel) and records what it was asked.
struct ScriptedPrompt {
  std::vector<std::optional<std::string>> answers;
  std::mutex mutex;
  std::vector<bool> retries;

  // The function returned points at this script, so the script has to outlive every prompt made
  // through it.
  PasswordPrompt prompt() {
    return [this](const std::string&, bool previousFailed, std::function<void(std::optional<Password>)> answer) {
      std::optional<std::string> next;
      {
        std::lock_guard lock(mutex);
        // The number of prompts so far picks the answer: with answers {"wrong", "right"} the first
        // call gets index 0, the second index 1, and a third would be past the end and cancel.
        const size_t index = retries.size();
        retries.push_back(previousFailed);
        next = index < answers.size() ? answers[index] : std::nullopt;
      }
      // The answer is given after the lock is released, because it can lead to a retry that enters
      // this function again and takes the same mutex.
      answer(next ? std::optional<Password>(Password(*next)) : std::nullopt);
    };
  }
};

struct Outcome {
  bool success = false;
  std::optional<Error> error;
  std::thread::id thread;
};

// Turns the callback into a blocking call. The reply may refer to the local `done` because this
// function does not return before the reply has set it.
Outcome evaluate(Context& context) {
  std::promise<Outcome> done;
  context.evaluate("confirm that it is you", [&done](bool success, std::optional<Error> error) {
    done.set_value({success, std::move(error), std::this_thread::get_id()});
  });
  return done.get_future().get();
}

}  // namespace

TEST(PamConfdirSetting, AcceptsOnlyAFolderOfOursThatOthersCannotWrite) {
  ServiceFolder ours;
  ServiceFolder groupWritable;
  ::chmod(groupWritable.path().c_str(), 0770);
  ServiceFolder worldWritable;
  ::chmod(worldWritable.path().c_str(), 0703);
  ServiceFolder foreign;
  // Only a privileged test user can give a folder away; others check the rest.
  const bool gaveAway = ::chown(foreign.path().c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) == 0;
  const std::string file = (ours.path() / "file").string();
  ours.write("file", "");

  EXPECT_EQ(readConfdirSetting(ours.path().c_str(), ::getuid()), (ConfdirSetting{ours.path(), std::nullopt}));
  EXPECT_EQ(readConfdirSetting(nullptr, ::getuid()), ConfdirSetting{});
  EXPECT_EQ(readConfdirSetting("", ::getuid()), ConfdirSetting{});
  std::vector<std::string> ignoredFolders = {groupWritable.path().string(), worldWritable.path().string(), file,
                                             "relative/folder", (ours.path() / "missing").string()};
  // Added only when the change of owner worked; otherwise the folder is still ours and would be
  // accepted.
  if (gaveAway) ignoredFolders.push_back(foreign.path().string());
  for (const std::string& ignored : ignoredFolders) {
    const ConfdirSetting setting = readConfdirSetting(ignored.c_str(), ::getuid());
    EXPECT_FALSE(setting.folder) << ignored;
    // Stops the test here when there is no error text, as the next line dereferences it.
    ASSERT_TRUE(setting.error) << ignored;
    EXPECT_NE(setting.error->find(kConfdirVariable), std::string::npos);
  }
}

TEST(PamConfdirSetting, AnIgnoredSettingFallsBackToTheSystemFolder) {
  ServiceFolder groupWritable;
  ::chmod(groupWritable.path().c_str(), 0770);
  groupWritable.writeService(kPermitStack);
  ::setenv(kConfdirVariable, groupWritable.path().c_str(), 1);
  // The live `confdir` seam is kept, so the setting goes through the real environment variable and
  // its checks.
  PamSeams seams = livePamSeams();
  seams.guiPresent = [] { return true; };
  fs::path asked;
  // Records the path the context looks for. Returning false ends `canEvaluate` at this step, so
  // the tools that check the account password are not run.
  seams.serviceFileExists = [&asked](const fs::path& file) {
    asked = file;
    return false;
  };
  auto context = makePamContext(seams, ScriptedPrompt().prompt());
  EXPECT_FALSE(context->canEvaluate());
  EXPECT_EQ(asked, fs::path(kSystemServiceFolder) / kServiceName);
  ::unsetenv(kConfdirVariable);
}

TEST(PamRun, TheServiceStackDecides) {
  ServiceFolder permit, deny, checked;
  permit.writeService(kPermitStack);
  deny.writeService(kDenyStack);
  checked.writeService(checkedStack(checked));

  EXPECT_EQ(authenticate(permit.path(), userName(), "anything").code, PAM_SUCCESS);
  // PAM_AUTH_ERR is the code that leads to a retry, so the exact value matters here, not just that
  // the run failed.
  EXPECT_EQ(authenticate(deny.path(), userName(), "anything").code, PAM_AUTH_ERR);
  EXPECT_EQ(authenticate(checked.path(), userName(), "right").code, PAM_SUCCESS);
  EXPECT_EQ(authenticate(checked.path(), userName(), "wrong").code, PAM_AUTH_ERR);
  EXPECT_EQ(authenticate(checked.path(), userName(), "").code, PAM_AUTH_ERR);
}

TEST(PamContext, CanEvaluateNeedsAGuiTheServiceFileAndAPassword) {
  ServiceFolder folder;
  folder.writeService(kPermitStack);
  struct Case {
    bool gui;
    bool serviceFile;
    bool confdirSet;
    bool password;
    bool expected;
    std::string reason;  // a word of the reason it cannot
  };
  // One case per outcome. The first has no account password but passes because a folder is set;
  // the last has none and no folder, so it fails and the reason names passwd. Cases two and three
  // take away the GUI and the service file in turn.
  for (const Case& c : {Case{true, true, true, false, true, ""}, Case{false, true, true, true, false, "display"},
                        Case{true, false, true, true, false, "PAM service \"corvane\" is not set up"},
                        Case{true, true, false, true, true, ""}, Case{true, true, false, false, false, "passwd"}}) {
    PamSeams seams = testSeams(folder);
    seams.guiPresent = [&c] { return c.gui; };
    seams.serviceFileExists = [&c](const fs::path&) { return c.serviceFile; };
    int passwordChecks = 0;
    seams.userHasPassword = [&c, &passwordChecks] {
      ++passwordChecks;
      return c.password;
    };
    // An empty setting is what an unset variable gives: no folder and no error.
    if (!c.confdirSet) seams.confdir = [] { return ConfdirSetting{}; };
    auto context = makePamContext(seams, ScriptedPrompt().prompt());
    EXPECT_EQ(context->canEvaluate(), c.expected) << c.gui << c.serviceFile << c.confdirSet << c.password;
    const auto reason = context->unavailableReason();
    EXPECT_EQ(reason.has_value(), !c.expected);
    if (reason) {
      EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    }
    // A service folder of one's own skips the account-password check.
    if (c.confdirSet) {
      // Both calls above went through the checks, so zero means that neither of them asked about
      // the account password.
      EXPECT_EQ(passwordChecks, 0);
    }
  }
}

TEST(PamContext, MissingServiceFileIsNotAvailableEvenWithOthersStack) {
  ServiceFolder folder;
  // A service under another name in the same folder does not count, as the live seam tests for the
  // file `kServiceName` alone.
  folder.write("other", kPermitStack);
  PamSeams seams = testSeams(folder);
  auto context = makePamContext(seams, ScriptedPrompt().prompt());
  EXPECT_FALSE(context->canEvaluate());
}

TEST(PamContext, EvaluationResults) {
  struct Case {
    const char* name;
    std::string stack;
    std::vector<std::optional<std::string>> answers;
    bool success;
    std::optional<int> code;
    // The `previousFailed` flag of each prompt in order; its length is also the number of prompts
    // expected.
    std::vector<bool> retries;
  };
  ServiceFolder permit, deny, checked, broken;
  permit.writeService(kPermitStack);
  deny.writeService(kDenyStack);
  checked.writeService(checkedStack(checked));
  // pam_exec alone with a failing command: a system error, not a refused password.
  broken.writeService("auth required pam_exec.so quiet /bin/false\naccount required pam_permit.so\n");
  // The deny case has four answers but expects three prompts, so it shows that the third refusal
  // ends the evaluation. The broken case expects a single prompt, as a code other than a refusal
  // is not asked again.
  const std::vector<std::pair<const ServiceFolder*, Case>> cases = {
      {&permit, {"permit", "", {"x"}, true, std::nullopt, {false}}},
      {&deny, {"deny", "", {"a", "b", "c", "d"}, false, ErrorCode::authenticationFailed, {false, true, true}}},
      {&checked, {"right", "", {"right"}, true, std::nullopt, {false}}},
      {&checked, {"wrong thrice", "", {"a", "b", "c"}, false, ErrorCode::authenticationFailed, {false, true, true}}},
      {&checked, {"right on retry", "", {"wrong", "right"}, true, std::nullopt, {false, true}}},
      {&checked, {"cancel", "", {std::nullopt}, false, ErrorCode::userCancel, {false}}},
      {&checked, {"cancel on retry", "", {"wrong", std::nullopt}, false, ErrorCode::userCancel, {false, true}}},
      {&broken, {"other code", "", {"x"}, false, ErrorCode::platformError, {false}}},
  };
  for (const auto& [folder, c] : cases) {
    ScriptedPrompt prompt;
    prompt.answers = c.answers;
    auto context = makePamContext(testSeams(*folder), prompt.prompt());
    ASSERT_TRUE(context->canEvaluate()) << c.name;
    const Outcome outcome = evaluate(*context);
    EXPECT_EQ(outcome.success, c.success) << c.name;
    EXPECT_EQ(outcome.error.has_value(), c.code.has_value()) << c.name;
    if (outcome.error && c.code) {
      EXPECT_EQ(outcome.error->code, *c.code) << c.name;
      if (*c.code == ErrorCode::authenticationFailed) {
        EXPECT_EQ(outcome.error->localizedDescription, "Authentication failed");
      }
      // The text is PAM's own, so the test only requires that there is some.
      if (*c.code == ErrorCode::platformError) {
        EXPECT_FALSE(outcome.error->localizedDescription.empty());
      }
    }
    // Read without the lock: the last prompt comes before the reply, and `evaluate` has already
    // waited for that.
    EXPECT_EQ(prompt.retries, c.retries) << c.name;
  }
}

TEST(PamContext, TheReplyComesOnTheWorkerAndTheContextMayGoFirst) {
  ServiceFolder folder;
  folder.writeService(kPermitStack);
  ScriptedPrompt prompt;
  prompt.answers = {"x"};
  auto context = makePamContext(testSeams(folder), prompt.prompt());
  // The promise is made here instead of through the `evaluate` helper, which would block until the
  // reply and leave no moment to drop the context first.
  std::promise<Outcome> done;
  context->evaluate("reason", [&done](bool success, std::optional<Error> error) {
    done.set_value({success, std::move(error), std::this_thread::get_id()});
  });
  // The evaluation holds copies of the seams and the prompt, so it finishes without the context.
  context.reset();
  const Outcome outcome = done.get_future().get();
  EXPECT_TRUE(outcome.success);
  // The scripted prompt answers on the test's own thread, so a different thread id shows that the
  // check and its reply moved to the worker.
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
}
