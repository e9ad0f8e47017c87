/*
 * Checks how detail::authenticationSection turns policy answers and the secure enclave state of a
 * test host into a message section and log lines. Each test sets the host's fields, builds the
 * section and compares its debug text, where a false fact shows as a VALUE answer with no value
 * after it. The tests separate codes that mean false from real failures, and check when the watch
 * policy is asked at all.
 */
#include <gtest/gtest.h>

#include "FacadeSections.h"
#include "PostureTestHost.h"

namespace halvex {
namespace {

using testing::PostureTestHost;
using LAPolicy = ProbeHost::LAPolicy;
using PolicyAnswer = ProbeHost::PolicyAnswer;
using PolicyError = ProbeHost::PolicyError;

// Builds a refused policy answer. The default text serves the cases where the code counts as false
// and the text must not surface.
PolicyAnswer laCode(int code, std::string text = "code") { return PolicyAnswer{false, PolicyError{code, std::move(text)}}; }

struct Logged {
  std::vector<std::pair<LogType, std::string>> lines;
  // The hook keeps a pointer to this object, so the Logged must stay in place for as long as the
  // hook is used.
  LogHook hook() {
    return [this](LogType type, const std::string& text) { lines.emplace_back(type, text); };
  }
};

// Comparing the whole text also catches a field that should not be there, which separate getters
// would miss.
std::string fields(const Qv_Halvex::Authentication& section) { return section.ShortDebugString(); }

TEST(AuthenticationSectionTest, CodesThatMeanFalse) {
  PostureTestHost host("/nonexistent");
  host.osVersion = OperatingSystemVersion{12, 11, 0};
  // Three different codes, one per check, all come out as false: a VALUE answer with neither a
  // value nor an error text.
  host.policies = {{LAPolicy::deviceOwnerAuthentication, laCode(-5)},
                   {LAPolicy::deviceOwnerAuthenticationWithBiometrics, laCode(-6)},
                   {LAPolicy::deviceOwnerAuthenticationWithWatch, laCode(-11)}};
  host.enclave = false;
  Logged logged;
  const auto section = detail::authenticationSection(host, logged.hook());
  EXPECT_EQ(fields(section),
            "answer { type: VALUE } is_password_set { answer { type: VALUE } } is_biometrics_set { answer { type: VALUE "
            "} } is_watch_authentication_enabled { answer { type: VALUE } } is_secure_enclave_available { answer { "
            "type: VALUE } }");
  // A code that means false is a proper answer, so it must not reach the log.
  EXPECT_TRUE(logged.lines.empty());

  // passcodeNotSet means false in all three checks; biometryNotEnrolled in the biometrics one.
  host.policies = {{LAPolicy::deviceOwnerAuthentication, PolicyAnswer{true, std::nullopt}},
                   {LAPolicy::deviceOwnerAuthenticationWithBiometrics, laCode(-7)},
                   {LAPolicy::deviceOwnerAuthenticationWithWatch, laCode(-5)}};
  host.enclave = true;
  EXPECT_EQ(fields(detail::authenticationSection(host, logged.hook())),
            "answer { type: VALUE } is_password_set { answer { type: VALUE } value: true } is_biometrics_set { answer "
            "{ type: VALUE } } is_watch_authentication_enabled { answer { type: VALUE } } is_secure_enclave_available "
            "{ answer { type: VALUE } value: true }");
  EXPECT_TRUE(logged.lines.empty());
}

TEST(AuthenticationSectionTest, FailuresAreAnsweredAndLogged) {
  PostureTestHost host("/nonexistent");
  host.osVersion = OperatingSystemVersion{10, 15, 7};
  // The codes that count as false differ per check: -6 is false for biometrics in the test above,
  // but for the watch it is an error whose text is passed on. An error with no code at all, as for
  // biometrics here, is a failure too.
  host.policies = {{LAPolicy::deviceOwnerAuthentication, laCode(-1004, "User interaction required.")},
                   {LAPolicy::deviceOwnerAuthenticationWithBiometrics,
                    PolicyAnswer{false, PolicyError{std::nullopt, "Failed to list the enrolled fingers: denied"}}},
                   {LAPolicy::deviceOwnerAuthenticationWithWatch, laCode(-6, "Biometry is not available.")}};
  // The enclave state is either a bool or an error text; the text ends up in both the answer and
  // the log line.
  host.enclave = std::unexpected(std::string("The keychain is locked."));
  Logged logged;
  const auto section = detail::authenticationSection(host, logged.hook());
  EXPECT_EQ(fields(section),
            "answer { type: VALUE } is_password_set { answer { type: ERROR error: \"User interaction required.\" } } "
            "is_biometrics_set { answer { type: ERROR error: \"Failed to list the enrolled fingers: denied\" } } "
            "is_watch_authentication_enabled { answer { type: ERROR error: \"Biometry is not available.\" } } "
            "is_secure_enclave_available { answer { type: ERROR error: \"The keychain is locked.\" } }");
  // The watch's failure is not logged.
  const std::vector<std::pair<LogType, std::string>> expected{
      {LogType::error, "Failed to determine if device is authenticated: User interaction required."},
      {LogType::error, "Failed to determine if device is authenticated with biometrics: Failed to list the enrolled "
                       "fingers: denied"},
      {LogType::error, "Failed to determine if secure enclave is enabled on device: The keychain is locked."}};
  // Comparing whole vectors fixes the order and number of the lines as well: password, biometrics,
  // enclave.
  EXPECT_EQ(logged.lines, expected);

  // Without a hook the answers are the same.
  EXPECT_EQ(fields(detail::authenticationSection(host, {})), fields(section));
}

TEST(AuthenticationSectionTest, NoWatchCheckBeforeTen15) {
  PostureTestHost host("/nonexistent");
  // The watch policy would succeed for every version, so a missing value below can only come from
  // the version check.
  host.policies = {{LAPolicy::deviceOwnerAuthentication, PolicyAnswer{true, std::nullopt}},
                   {LAPolicy::deviceOwnerAuthenticationWithBiometrics, laCode(-6)},
                   {LAPolicy::deviceOwnerAuthenticationWithWatch, PolicyAnswer{true, std::nullopt}}};
  // The major version decides before the minor one: 9.99 is not asked although 99 is above 15, and
  // 11.0 is asked although 0 is below it.
  for (const auto& [version, watchAsked] : std::vector<std::pair<OperatingSystemVersion, bool>>{
           {{10, 14, 6}, false}, {{10, 15, 0}, true}, {{11, 0, 0}, true}, {{9, 99, 0}, false}, {{12, 11, 0}, true}}) {
    host.osVersion = version;
    // The host collects the policies over several calls. Without this reset the watch request made
    // for 11.0.0 would still be found when 9.99.0 is checked.
    host.policiesAsked.clear();
    const auto section = detail::authenticationSection(host, {});
    const bool asked = std::ranges::find(host.policiesAsked, LAPolicy::deviceOwnerAuthenticationWithWatch) !=
                       host.policiesAsked.end();
    EXPECT_EQ(asked, watchAsked) << version.majorVersion << "." << version.minorVersion;
    // A check that was never made has an answer without a type, which keeps it apart from a false
    // result with type VALUE.
    EXPECT_EQ(section.is_watch_authentication_enabled().ShortDebugString(),
              watchAsked ? "answer { type: VALUE } value: true" : "answer { }");
  }
}

TEST(AuthenticationSectionTest, LinuxFactsThroughTheHost) {
  // The default policy check runs "passwd -S"; the fingerprint daemon is unreachable.
  auto runner = std::make_shared<FakeToolRunner>();
  // The P in the second field marks a usable password, which becomes the true value expected for
  // is_password_set.
  runner->record("/usr/bin/passwd", std::vector<std::string>{"-S"},
                 ProcessResult(0, "alice P 2024-11-02 0 99999 7 -1\n", ""));
  PostureTestHost host("/nonexistent", runner);
  host.osVersion = OperatingSystemVersion{12, 11, 0};
  const auto section = detail::authenticationSection(host, {});
  EXPECT_EQ(section.is_password_set().ShortDebugString(), "answer { type: VALUE } value: true");
  // An unreachable fingerprint daemon counts as no biometrics, not as an error.
  EXPECT_EQ(section.is_biometrics_set().ShortDebugString(), "answer { type: VALUE }");
  EXPECT_EQ(section.is_watch_authentication_enabled().ShortDebugString(), "answer { type: VALUE }");

}

}  // namespace
}  // namespace halvex
