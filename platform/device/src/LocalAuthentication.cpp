/*
 * Answers whether the user can be authenticated by password or by fingerprint, by running
 * command-line tools and reading their output. canEvaluatePolicy runs the tools through the
 * caller's ToolRun and hands the results to passwordPolicyAnswer or biometricsPolicyAnswer, which
 * only interpret text and run nothing themselves. The fingerprint path takes two bus calls in
 * order, because the first reply supplies the object path that the second one needs. biometryType
 * makes the first call only.
 */
#include "platform/device/LocalAuthentication.h"

#include <sstream>

namespace platform::device {
namespace {

constexpr std::string_view kFprintService = "net.reactivated.Fprint";
constexpr std::string_view kFprintManager = "/net/reactivated/Fprint/Manager";

// For outcomes that have an LAErrorCode; otherError leaves the code empty, so callers can tell a
// definite answer from a check that itself failed.
PolicyAnswer laError(int code, std::string description) {
  return PolicyAnswer{false, PolicyError{code, std::move(description)}};
}

PolicyAnswer otherError(std::string description) {
  return PolicyAnswer{false, PolicyError{std::nullopt, std::move(description)}};
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The fingerprint daemon is absent or unreachable: no system bus, no such service, or no tool to
// ask it with. None of these is a failure of the check.
bool daemonUnreachable(const ToolOutput& call) {
  // A status of -1 is treated as the tool not having run, so there is no error text worth
  // searching.
  if (call.status == -1) return true;
  const std::string_view error = call.standardError;
  return contains(error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
         contains(error, "org.freedesktop.DBus.Error.NameHasNoOwner") ||
         contains(error, "org.freedesktop.DBus.Error.FileNotFound") ||
         contains(error, "org.freedesktop.DBus.Error.NoServer") ||
         contains(error, "org.freedesktop.DBus.Error.Spawn") ||
         contains(error, "Error connecting") || contains(error, "Could not connect") ||
         contains(error, "net.reactivated.Fprint.Error.NoSuchDevice");
}

// Builds the argument list for one method call on the fingerprint service. The timeout keeps a
// silent service from holding up the caller, and the method's own arguments must come last, after
// the method name.
std::vector<std::string> busCall(std::string_view objectPath, std::string_view method,
                                 std::vector<std::string> arguments = {}) {
  std::vector<std::string> call{"call",          "--system", "--timeout", "5", "--dest", std::string(kFprintService),
                                "--object-path", std::string(objectPath), "--method", std::string(method)};
  for (auto& argument : arguments) call.push_back(std::move(argument));
  return call;
}

const PolicyAnswer kBiometryNotAvailable = laError(LAErrorCode::biometryNotAvailable, "Biometry is not available on this device.");

}  // namespace

PolicyAnswer passwordPolicyAnswer(const ToolOutput& passwdStatus) {
  if (passwdStatus.status != 0) {
    const std::string reason = trimmed(passwdStatus.standardError);
    return otherError("Failed to read the password status" + (reason.empty() ? std::string(".") : ": " + reason));
  }
  // "<user> <status> <last change> <min> <max> <warn> <inactive>"
  std::istringstream fields{passwdStatus.standardOutput};
  // Both strings stay empty when the output has too few fields, so empty output ends in the
  // unrecognised-status error below rather than in a yes.
  std::string user, status;
  fields >> user >> status;
  if (status == "P" || status == "PS") return PolicyAnswer{true, std::nullopt};
  if (status == "L" || status == "LK" || status == "NP") {
    return laError(LAErrorCode::passcodeNotSet, "A password is not set for this user.");
  }
  return otherError("Failed to read the password status: unrecognised status \"" + status + "\".");
}

// Takes the text between the first two single quotes: "(objectpath
// '/net/reactivated/Fprint/Device/0',)" gives /net/reactivated/Fprint/Device/0. A missing quote or
// an empty pair gives nothing.
std::optional<std::string> devicePathFromReply(std::string_view reply) {
  const auto open = reply.find('\'');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = reply.find('\'', open + 1);
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  return std::string(reply.substr(open + 1, close - open - 1));
}

PolicyAnswer biometricsPolicyAnswer(const ToolOutput& defaultDevice, const std::optional<ToolOutput>& enrolledFingers) {
  // This has to come before the status test: an unreachable daemon also makes the call fail, and
  // would otherwise be reported as an error of the check instead of as missing biometry.
  if (daemonUnreachable(defaultDevice)) return kBiometryNotAvailable;
  if (defaultDevice.status != 0) return otherError("Failed to ask for a fingerprint reader: " + trimmed(defaultDevice.standardError));
  // An empty enrolledFingers means the second call was not made, which canEvaluatePolicy does when
  // no device path was found.
  if (!devicePathFromReply(defaultDevice.standardOutput) || !enrolledFingers) return kBiometryNotAvailable;

  const ToolOutput& fingers = *enrolledFingers;
  if (fingers.status != 0) {
    // Having no enrolled prints arrives as a failed call, so it is picked out before the general
    // failure handling.
    if (contains(fingers.standardError, "net.reactivated.Fprint.Error.NoEnrolledPrints")) {
      return laError(LAErrorCode::biometryNotEnrolled, "No fingers are enrolled.");
    }
    // The service or the reader can disappear between the two calls, so reachability is tested
    // again.
    if (daemonUnreachable(fingers)) return kBiometryNotAvailable;
    return otherError("Failed to list the enrolled fingers: " + trimmed(fingers.standardError));
  }
  // "(['right-index-finger'],)" lists fingers; "(@as [],)" lists none.
  if (contains(fingers.standardOutput, "'")) return PolicyAnswer{true, std::nullopt};
  return laError(LAErrorCode::biometryNotEnrolled, "No fingers are enrolled.");
}

// Reports touchID as soon as a default reader is named, whether or not a finger is enrolled. Any
// failure gives none, without a reason.
LABiometryType biometryType(const ToolRun& run, bool systemBusPresent) {
  if (!systemBusPresent) return LABiometryType::none;
  const ToolOutput device =
      run(std::string(kBusCallPath), busCall(kFprintManager, "net.reactivated.Fprint.Manager.GetDefaultDevice"));
  if (device.status == 0 && devicePathFromReply(device.standardOutput)) return LABiometryType::touchID;
  return LABiometryType::none;
}

PolicyAnswer canEvaluatePolicy(LAPolicy policy, const ToolRun& run, bool systemBusPresent) {
  switch (policy) {
    case LAPolicy::deviceOwnerAuthentication:
      return passwordPolicyAnswer(run(std::string(kPasswdPath), {"-S"}));
    case LAPolicy::deviceOwnerAuthenticationWithBiometrics: {
      // Without a system bus the answer is already known, so no tool is started.
      if (!systemBusPresent) return kBiometryNotAvailable;
      const ToolOutput device =
          run(std::string(kBusCallPath), busCall(kFprintManager, "net.reactivated.Fprint.Manager.GetDefaultDevice"));
      std::optional<ToolOutput> fingers;
      // The second call depends on a path from the first; otherwise fingers stays empty and
      // biometricsPolicyAnswer decides from the first result alone.
      if (device.status == 0) {
        if (const auto path = devicePathFromReply(device.standardOutput)) {
          // The empty user name stands for the calling user.
          fingers = run(std::string(kBusCallPath),
                        busCall(*path, "net.reactivated.Fprint.Device.ListEnrolledFingers", {"''"}));
        }
      }
      return biometricsPolicyAnswer(device, fingers);
    }
    case LAPolicy::deviceOwnerAuthenticationWithWatch:
      return laError(LAErrorCode::watchNotAvailable, "No paired watch is available.");
  }
  // Reached only for a value outside the cases above, such as an integer cast to LAPolicy.
  return otherError("Unknown policy.");
}

}  // namespace platform::device
