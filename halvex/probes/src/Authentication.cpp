/*
 * Turns the host's local authentication checks into the authentication section of the posture
 * message. Each check yields true, false or an error, and fill() writes that outcome into one
 * field, so a failed check marks its own field and leaves the others intact. The watch check
 * depends on the system version, and the Secure Enclave answer comes from a separate host call.
 */
#include <algorithm>
#include <initializer_list>

#include "FacadeSections.h"

namespace halvex::detail {
namespace {

using LAPolicy = ProbeHost::LAPolicy;
using PolicyError = ProbeHost::PolicyError;

// These codes must equal the ones the host's policy check reports, since canEvaluate compares the
// bare numbers.
constexpr int kPasscodeNotSet = -5;
constexpr int kBiometryNotAvailable = -6;
constexpr int kBiometryNotEnrolled = -7;
constexpr int kWatchNotAvailable = -11;

// Whether the policy could be evaluated. The check's own error codes in `meanFalse` answer false;
// every other error is the check's failure.
std::expected<bool, PolicyError> canEvaluate(const ProbeHost& host, LAPolicy policy, std::initializer_list<int> meanFalse) {
  const auto answer = host.canEvaluatePolicy(policy);
  // An error outweighs the flag: canEvaluate is read only when no error came with it.
  if (!answer.error) return answer.canEvaluate;
  // An error without a code cannot be matched and stays a failure. With code -5 and a list holding
  // -5 the answer is a plain false.
  if (answer.error->code && std::ranges::find(meanFalse, *answer.error->code) != meanFalse.end()) return false;
  return std::unexpected(*answer.error);
}

std::expected<bool, PolicyError> deviceAuthenticated(const ProbeHost& host) {
  // Only a missing passcode counts as "no" here; any other code becomes an error in the field.
  return canEvaluate(host, LAPolicy::deviceOwnerAuthentication, {kPasscodeNotSet});
}

std::expected<bool, PolicyError> deviceAuthenticatedWithBiometrics(const ProbeHost& host) {
  // A missing passcode is listed here too, so a device without one answers false for biometrics
  // and not an error.
  return canEvaluate(host, LAPolicy::deviceOwnerAuthenticationWithBiometrics,
                     {kBiometryNotEnrolled, kBiometryNotAvailable, kPasscodeNotSet});
}

std::expected<bool, PolicyError> deviceAuthenticatedWithWatch(const ProbeHost& host) {
  return canEvaluate(host, LAPolicy::deviceOwnerAuthenticationWithWatch, {kWatchNotAvailable, kPasscodeNotSet});
}

void setValue(Qv_BoolMaybe* field, bool value) {
  field->mutable_answer()->set_type(device::VALUE);
  field->set_value(value);
}

void setError(Qv_BoolMaybe* field, const std::string& description) {
  // The answer type tells a reader whether the value counts, so it is set together with the value
  // or the error text.
  field->mutable_answer()->set_type(device::ERROR);
  field->mutable_answer()->set_error(description);
}

// Fills `field` from a check; a failure is logged (when `logPrefix` is given and a hook is
// present) before the field is written.
void fill(Qv_BoolMaybe* field, const std::expected<bool, PolicyError>& result, const LogHook& log,
          const char* logPrefix) {
  if (result) return setValue(field, *result);
  if (log && logPrefix != nullptr) log(LogType::error, logPrefix + result.error().localizedDescription);
  setError(field, result.error().localizedDescription);
}

// The first part that differs decides. Against 10.15.0, version 11.0.0 passes on its major number
// alone, 10.14.6 fails on 14 < 15, and 10.15.0 itself passes.
bool atLeast(const OperatingSystemVersion& version, std::int64_t major, std::int64_t minor, std::int64_t patch) {
  if (version.majorVersion != major) return version.majorVersion > major;
  if (version.minorVersion != minor) return version.minorVersion > minor;
  return version.patchVersion >= patch;
}

}  // namespace

Qv_Halvex::Authentication authenticationSection(const ProbeHost& host, const LogHook& log) {
  Qv_Halvex::Authentication section;
  // The section as a whole is VALUE even when every field below ends in an error.
  section.mutable_answer()->set_type(device::VALUE);

  fill(section.mutable_is_password_set(), deviceAuthenticated(host), log,
       "Failed to determine if device is authenticated: ");
  fill(section.mutable_is_biometrics_set(), deviceAuthenticatedWithBiometrics(host), log,
       "Failed to determine if device is authenticated with biometrics: ");

  if (atLeast(host.operatingSystemVersion(), 10, 15, 0)) {
    // A failed watch check is answered but not logged.
    fill(section.mutable_is_watch_authentication_enabled(), deviceAuthenticatedWithWatch(host), log, nullptr);
  } else {
    // Below 10.15 the host is not asked about the watch at all, and the field carries no value.
    section.mutable_is_watch_authentication_enabled()->mutable_answer()->set_type(device::UNSUPPORTED);
  }

  const auto enclave = host.isSecureEnclaveAvailable();
  if (enclave) {
    setValue(section.mutable_is_secure_enclave_available(), *enclave);
  } else {
    // The host's error is already text, so the log line and the field share it unchanged.
    if (log) log(LogType::error, "Failed to determine if secure enclave is enabled on device: " + enclave.error());
    setError(section.mutable_is_secure_enclave_available(), enclave.error());
  }
  return section;
}

}  // namespace halvex::detail
