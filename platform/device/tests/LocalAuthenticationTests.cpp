/*
 * Checks how the output of system tools becomes an answer to an authentication policy.
 * passwordPolicyAnswer and biometricsPolicyAnswer are given prepared tool results from tables, and
 * canEvaluatePolicy gets a fake runner that records its calls, so no real tool is started. Answers
 * are compared through expectAnswer.
 */
#include "platform/device/LocalAuthentication.h"

#include <gtest/gtest.h>

#include <map>

namespace platform::device {
namespace {

PolicyAnswer yes() { return PolicyAnswer{true, std::nullopt}; }
// The description can stay empty because expectAnswer never compares it with the actual one.
PolicyAnswer laCode(int code) { return PolicyAnswer{false, PolicyError{code, {}}}; }

// Compares the outcome and the code; descriptions are checked only for being present.
void expectAnswer(const PolicyAnswer& actual, const PolicyAnswer& expected, const std::string& context) {
  EXPECT_EQ(actual.canEvaluate, expected.canEvaluate) << context;
  // Must come before the code comparison, which dereferences both errors. ASSERT returns from this
  // helper only, so the calling loop goes on to its next case.
  ASSERT_EQ(actual.error.has_value(), expected.error.has_value()) << context;
  if (actual.error) {
    EXPECT_EQ(actual.error->code, expected.error->code) << context;
    EXPECT_FALSE(actual.error->localizedDescription.empty()) << context;
  }
}

TEST(LocalAuthenticationTest, PasswordStatus) {
  // An error without a code stands for output that could not be interpreted, as distinct from a
  // definite finding such as passcodeNotSet.
  const PolicyAnswer otherError{false, PolicyError{std::nullopt, {}}};
  // The second word of the output decides: P and PS pass, L and NP mean no passcode is set. An
  // unknown word, empty output or a nonzero exit code gives the error without a code.
  const struct {
    ToolOutput run;
    PolicyAnswer answer;
  } cases[] = {
      {{0, "alice P 2024-01-01 0 99999 7 -1\n", ""}, yes()},
      {{0, "alice PS 2024-01-01 0 99999 7 -1\n", ""}, yes()},
      {{0, "root L 2025-05-20 0 99999 7 -1\n", ""}, laCode(LAErrorCode::passcodeNotSet)},
      {{0, "bob NP 2025-05-20 0 99999 7 -1\n", ""}, laCode(LAErrorCode::passcodeNotSet)},
      {{0, "bob ?? 2025-05-20\n", ""}, otherError},
      {{0, "", ""}, otherError},
      {{1, "", "passwd: You may not view or modify password information for root.\n"}, otherError},
      {{-1, "", "No such file or directory"}, otherError},
  };
  for (const auto& c : cases) expectAnswer(passwordPolicyAnswer(c.run), c.answer, c.run.standardOutput + c.run.standardError);
}

TEST(LocalAuthenticationTest, Biometrics) {
  const ToolOutput device{0, "(objectpath '/net/reactivated/Fprint/Device/0',)\n", ""};
  const PolicyAnswer otherError{false, PolicyError{std::nullopt, {}}};
  // The finger result is absent in the rows where the device query already failed. Having no
  // enrolled prints can show up as an empty list or as a failed call, and both must give
  // biometryNotEnrolled, while a refused call gives an error without a code.
  const struct {
    const char* name;
    ToolOutput device;
    std::optional<ToolOutput> fingers;
    PolicyAnswer answer;
  } cases[] = {
      {"enrolled", device, ToolOutput{0, "(['right-index-finger'],)\n", ""}, yes()},
      {"empty list", device, ToolOutput{0, "(@as [],)\n", ""}, laCode(LAErrorCode::biometryNotEnrolled)},
      {"none enrolled", device,
       ToolOutput{1, "", "Error: GDBus.Error:net.reactivated.Fprint.Error.NoEnrolledPrints: Failed to discover prints\n"},
       laCode(LAErrorCode::biometryNotEnrolled)},
      {"no gdbus", ToolOutput{-1, "", "No such file"}, std::nullopt, laCode(LAErrorCode::biometryNotAvailable)},
      {"no system bus",
       ToolOutput{1, "", "Error connecting: Could not connect: No such file or directory\n"}, std::nullopt,
       laCode(LAErrorCode::biometryNotAvailable)},
      {"no daemon",
       ToolOutput{1, "", "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable\n"},
       std::nullopt, laCode(LAErrorCode::biometryNotAvailable)},
      {"no reader",
       ToolOutput{1, "", "Error: GDBus.Error:net.reactivated.Fprint.Error.NoSuchDevice: No devices available\n"},
       std::nullopt, laCode(LAErrorCode::biometryNotAvailable)},
      {"refused", device,
       ToolOutput{1, "", "Error: GDBus.Error:net.reactivated.Fprint.Error.PermissionDenied: Not Authorized\n"},
       otherError},
  };
  for (const auto& c : cases) expectAnswer(biometricsPolicyAnswer(c.device, c.fingers), c.answer, c.name);
}

TEST(LocalAuthenticationTest, ChecksRunTheirToolsAndTheWatchIsNeverAvailable) {
  std::vector<std::vector<std::string>> calls;
  // Replies are chosen by tool path and last argument; whatever is neither passwd nor the device
  // query is answered as the finger query. The recorded call holds the path first, then the
  // arguments.
  const ToolRun run = [&](const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<std::string> call{path};
    call.insert(call.end(), arguments.begin(), arguments.end());
    calls.push_back(call);
    if (path == kPasswdPath) return ToolOutput{0, "me P 2024-01-01 0 99999 7 -1\n", ""};
    if (arguments.back() == "net.reactivated.Fprint.Manager.GetDefaultDevice") {
      // Device 3 differs from the 0 used elsewhere, so finding it in the later call proves the
      // path was taken from this reply.
      return ToolOutput{0, "(objectpath '/net/reactivated/Fprint/Device/3',)\n", ""};
    }
    return ToolOutput{0, "(['left-thumb'],)\n", ""};
  };
  expectAnswer(canEvaluatePolicy(LAPolicy::deviceOwnerAuthentication, run), yes(), "password");
  expectAnswer(canEvaluatePolicy(LAPolicy::deviceOwnerAuthenticationWithBiometrics, run), yes(), "biometrics");
  expectAnswer(canEvaluatePolicy(LAPolicy::deviceOwnerAuthenticationWithWatch, run),
               laCode(LAErrorCode::watchNotAvailable), "watch");
  // One call comes from the password check and two from biometrics, first for the device and then
  // for its fingers, which makes calls[2] the finger query.
  ASSERT_EQ(calls.size(), 3u);  // the watch asks nothing
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/passwd", "-S"}));
  EXPECT_EQ(calls[2][0], "/usr/bin/gdbus");
  EXPECT_NE(std::find(calls[2].begin(), calls[2].end(), "/net/reactivated/Fprint/Device/3"), calls[2].end());
  // The argument is two quote characters, because gdbus parses arguments as GVariant text, where
  // they spell an empty string.
  EXPECT_EQ(calls[2].back(), "''");

  // Without a system bus there is no daemon to ask.
  calls.clear();
  expectAnswer(canEvaluatePolicy(LAPolicy::deviceOwnerAuthenticationWithBiometrics, run, false),
               laCode(LAErrorCode::biometryNotAvailable), "no bus");
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace platform::device
