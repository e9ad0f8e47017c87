#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::device {

// The policies a caller can ask about. The numbers are the platform's own.
enum class LAPolicy : int {
  deviceOwnerAuthenticationWithBiometrics = 1,
  deviceOwnerAuthentication = 2,
  deviceOwnerAuthenticationWithWatch = 3,
};

// The error codes of the policy check that callers tell apart.
namespace LAErrorCode {
inline constexpr int passcodeNotSet = -5;
inline constexpr int biometryNotAvailable = -6;
inline constexpr int biometryNotEnrolled = -7;
inline constexpr int watchNotAvailable = -11;
}  // namespace LAErrorCode

// Why a policy cannot be evaluated. `code` is present for the check's own errors (the codes
// above) and absent for any other failure, such as a tool that could not be run.
struct PolicyError {
  std::optional<int> code;
  std::string localizedDescription;

  friend bool operator==(const PolicyError&, const PolicyError&) = default;
};

// The answer of a policy check: whether the policy could be evaluated, and the error that says
// why not.
struct PolicyAnswer {
  bool canEvaluate = false;
  std::optional<PolicyError> error;

  friend bool operator==(const PolicyAnswer&, const PolicyAnswer&) = default;
};

// What a finished tool run left: its exit status (-1 when it could not be started) and output.
struct ToolOutput {
  int status = -1;
  std::string standardOutput;
  std::string standardError;
};

// Runs a tool by absolute path and waits for it.
using ToolRun = std::function<ToolOutput(const std::string& path, const std::vector<std::string>& arguments)>;

// The tools the check asks. The password status is the calling user's own ("passwd -S"); enrolled
// fingers come from the fingerprint daemon over the system bus.
inline constexpr std::string_view kPasswdPath = "/usr/bin/passwd";
inline constexpr std::string_view kBusCallPath = "/usr/bin/gdbus";

// Asks whether `policy` could be evaluated, without evaluating it (no prompt is shown):
// - the password policy: "passwd -S" status P means a password is set; L or NP means none
//   (passcodeNotSet); anything else is an error without a code;
// - biometrics: enrolled fingers of the fingerprint daemon; no daemon, no device or no system bus
//   is biometryNotAvailable, no enrolled finger biometryNotEnrolled; without a system bus
//   (`systemBusPresent` false) nothing is run;
// - the watch: never available here (watchNotAvailable).
PolicyAnswer canEvaluatePolicy(LAPolicy policy, const ToolRun& run, bool systemBusPresent = true);

// Where the system bus listens unless the environment names another address.
inline constexpr std::string_view kSystemBusSocketPaths[] = {"/run/dbus/system_bus_socket",
                                                             "/var/run/dbus/system_bus_socket"};

// The answer of the password policy from the output of "passwd -S".
PolicyAnswer passwordPolicyAnswer(const ToolOutput& passwdStatus);

// The answer of the biometrics policy from the daemon's default-device call and, when that gave
// a device, its enrolled-fingers call.
PolicyAnswer biometricsPolicyAnswer(const ToolOutput& defaultDevice, const std::optional<ToolOutput>& enrolledFingers);

// The kind of biometry a context offers. The numbers are the platform's own.
enum class LABiometryType : int { none = 0, touchID = 1, faceID = 2 };

// The biometry of this machine: the fingerprint kind when the fingerprint daemon has a reader
// (enrolled fingers or not), none otherwise. A face reader is never reported.
LABiometryType biometryType(const ToolRun& run, bool systemBusPresent = true);

// The object path in the default-device call's reply "(objectpath '/net/…/Device/0',)".
std::optional<std::string> devicePathFromReply(std::string_view reply);

}  // namespace platform::device
