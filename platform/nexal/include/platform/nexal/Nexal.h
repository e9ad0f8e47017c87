// The credential core: the types the app exchanges with it and the abstract core.
//
// Every call answers exactly once through its callback, with a value or a BridgeError. The core
// chooses the thread it answers on (the local core answers on its own worker threads); callers
// that need the main thread move the answer there themselves.
//
// ## URLs the core handles
//
// A request URL has one of these shapes (nothing else is one of the app's URLs):
//
//     <scheme>://self-issue?<query>            sign-in
//     <scheme>://register?<query>              registration
//     http://<loopback>:<port>/self-issue?<query>
//     http://<loopback>:<port>/register?<query>
//
// where <scheme> is the app's URL scheme (compared without letter case), <loopback> is
// `127.0.0.1`, `localhost` or `[::1]`, and <port> is a decimal port 1-65535. The whole URL is at
// most 8 KiB of printable ASCII (no spaces, no control bytes, no fragment). The query is
// `name=value` pairs joined by `&`, percent-encoded (`+` is a space); a decoded value must be
// valid UTF-8 without NUL, and a known name may appear only once. Unknown names are ignored.
//
// Sign-in parameters: `nonce` (required, 1-512 of `[A-Za-z0-9_-]`), `redirect_uri` (required,
// an absolute http or https URL), `handle` (optional: the profile to sign with), `app` (optional:
// the requesting application's name shown in the prompt), `exp` (optional: expiry, whole seconds
// since 1970).
//
// A profile's site is its login address, or the allowed origin for a profile without one. Two
// addresses are same-site when both are https and their hosts share the registrable domain of the
// Public Suffix List. Without `handle`, the profile is chosen among those whose key can sign: the
// one same-site with `redirect_uri`; of several, the default profile when it is one of them, else
// the most recently created; of none, the default profile (read at each sign-in), else the only
// profile of the store; otherwise "notFound". A sign-in from a trusted source is signed without the
// consent prompt only when `redirect_uri` is same-site with the profile's site; every other
// sign-in, and every registration, asks first.
//
// The signed statement is the UTF-8 text
//     "corvane-self-issue\n" + nonce + "\n" + handle + "\n" + redirect_uri
// and the assertion is the profile key's ECDSA P-256 signature (DER) over its SHA-256 digest.
// The answer's redirect URL is `redirect_uri` with `handle=<handle>&assertion=<base64url DER>`
// appended to its query (percent-encoded, before any fragment).
//
// Registration parameters: `token` (required, 1-512 of `[A-Za-z0-9_-]`, usable once), and
// optional `handle`, `name`, `login_uri` (http or https), `logo` (http or https), `exp`.
//
// Failures are structured errors (see BridgeError) in the domain "signing" or "registration"
// with these names: "missingToken" (no nonce or token), "tokenExpired", "invalidToken"
// (malformed or repeated parameter, a URL that is not http or https), "notFound" (unknown or
// ambiguous handle), "alreadyRegistered" (the token was used before), "profileExists" (the handle
// is taken), "userCanceled" (the user declined), "localAuthenticationFailed" and
// "localAuthenticationUnavailable" (local authentication cannot run here; its message is why).
//
// ## Profile chains
//
// `Profile::chain` holds PEM-encoded X.509 certificates ("-----BEGIN CERTIFICATE-----" blocks),
// leaf first: `chain[0]` certifies this device's P-256 key for the profile and is signed by the
// key of the next entry; the last entry is the self-signed root. `rootFingerprint` is the
// lowercase hex SHA-256 of the root's 65-byte uncompressed public point.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::nexal {

// The core's error. The app reads only its text (`localizedDescription`): "reentrant" in it means
// the core is busy, "aborted" a canceled export, and a structured error is a one-line JSON object
// {"Domain":…,"Name":…,"Msg":…} between "-->(" and ")<--".
class BridgeError {
 public:
  enum class Case {
    decodeError,  // a text the core could not make sense of, or a stand-in's refusal
    coreError,    // any other failure of the core, described by its text
  };

  static BridgeError decodeError(std::string text) { return BridgeError(Case::decodeError, std::move(text)); }
  static BridgeError coreError(std::string text) { return BridgeError(Case::coreError, std::move(text)); }
  // A structured error: "-->(" + one-line JSON + ")<--" as a coreError. Non-ASCII characters
  // are written as \u escapes, so the text never holds a line break or a non-ASCII byte.
  static BridgeError structured(std::string_view domain, std::string_view name, std::string_view message);

  Case kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::string& localizedDescription() const { return text_; }

  bool operator==(const BridgeError&) const = default;

 private:
  BridgeError(Case kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Case kind_;
  std::string text_;
};

// A stored credential profile. JSON keys: "handle", "name", "logoURL", "created",
// "rootFingerprint", "loginURI" (optional: missing or null is absent), "chain" (array of texts).
// `created` is UTC in the pattern yyyy-MM-dd'T'HH:mm:ss.SSSSSSZ, e.g.
// "2026-12-13T23:06:35.123456+0000".
struct Profile {
  std::string handle;
  std::string name;
  std::string logoURL;
  std::string created;
  std::string rootFingerprint;
  std::optional<std::string> loginURI;
  std::vector<std::string> chain;

  Profile() = default;
  // A profile known only by handle and name; every other field empty.
  Profile(std::string handle, std::string name) : handle(std::move(handle)), name(std::move(name)) {}

  bool operator==(const Profile&) const = default;

  // Decoding needs every key but "loginURI", each with its JSON type; other keys are ignored.
  static std::expected<Profile, BridgeError> fromJson(const nlohmann::json& json);
  static std::expected<Profile, BridgeError> decode(std::string_view jsonText);
  nlohmann::json toJson() const;
};

// The version-retirement switch's answer. JSON keys: "version", "isRetired", "reason", "infoURL".
struct CheckRetireResponse {
  std::int64_t version = 0;
  bool isRetired = false;
  std::string reason;
  std::string infoURL;

  bool operator==(const CheckRetireResponse&) const = default;

  // Needs all four keys with their JSON types (a whole-number version); others are ignored.
  static std::expected<CheckRetireResponse, BridgeError> decode(std::string_view jsonText);
};

// One row of a sign-in prompt: a label and its value.
struct PromptDetail {
  std::string label;
  std::string detail;
  bool operator==(const PromptDetail&) const = default;
};

// What the user is asked to approve: a sign-in that is not trusted, or any registration.
struct AuthenticationPrompt {
  enum class Operation { signIn, registration };
  std::string appName;
  std::vector<PromptDetail> detailList;
  Operation operation = Operation::signIn;
  bool operator==(const AuthenticationPrompt&) const = default;
};

// Why local authentication (the ask-to-sign step) did not succeed.
struct AuthenticationFailure {
  enum class Case { notAvailable, canceled, generic };

  // `reason` says why it cannot run here and what would make it run.
  static AuthenticationFailure notAvailable(std::string reason = {}) { return {Case::notAvailable, std::move(reason)}; }
  static AuthenticationFailure canceled() { return {Case::canceled, {}}; }
  static AuthenticationFailure generic(std::string error) { return {Case::generic, std::move(error)}; }

  Case kind = Case::generic;
  std::string error;  // generic: the underlying error's text; notAvailable: the reason, if known
  bool operator==(const AuthenticationFailure&) const = default;
};

// Where a URL came from.
enum class TrustedSource { trustedSource, untrustedSource, inactiveFeature };

// The core's answer to a handled URL.
struct HandleUrlResponse {
  struct Registration {
    Profile profile;
    std::string operation;
    bool operator==(const Registration&) const = default;
  };
  struct SelfIssue {
    Profile profile;
    std::string operation;
    std::optional<std::string> redirectURL;
    bool operator==(const SelfIssue&) const = default;
  };

  std::variant<Registration, SelfIssue> urlResponse;
  bool operator==(const HandleUrlResponse&) const = default;
};

// Progress of an export. `started` and `token` carry the rendezvous code; `received`'s text is
// not meaningful.
struct CoreExportStatus {
  enum class Case { started, token, received };
  Case kind = Case::started;
  std::string text;
  bool operator==(const CoreExportStatus&) const = default;
};

// Progress of an import. `manifestReceived` carries the coming profiles' handles joined by "|";
// the other texts are not meaningful.
struct CoreImportStatus {
  enum class Case { started, manifestReceived, requestsToSign, receivedSigned };
  Case kind = Case::started;
  std::string text;
  bool operator==(const CoreImportStatus&) const = default;
};

template <class T>
using Callback = std::function<void(std::expected<T, BridgeError>)>;

// Asked before a registration and before a sign-in that is not trusted. The completion may be
// empty; when given, true allows and false denies. The core waits for it.
using AuthenticationPromptHandler =
    std::function<void(AuthenticationPrompt prompt, std::function<void(bool allowed)> completion)>;

// Local authentication before every signature: an optional operation name, a flag that skips
// the check, and a completion with success or the failure. The core waits for it.
using AskToSignHandler = std::function<void(std::optional<std::string> operation, bool skip,
                                            std::function<void(std::expected<void, AuthenticationFailure>)> completion)>;

// The level of one of the core's log lines.
enum class LogType { debug, info, error };
// The core's log sink. Lines name the operation and at most a profile handle, never secrets.
using LogSink = std::function<void(LogType type, const std::string& message)>;

using ExportProgressHandler = std::function<void(CoreExportStatus)>;
using ImportProgressHandler = std::function<void(CoreImportStatus)>;

// The credential core. Values are cheap; the state (store, keys, a running transfer) belongs to
// the engine behind them, so a cancel on one value stops a transfer begun on another.
class Nexal {
 public:
  virtual ~Nexal() = default;

  // The local core on the SQLite store at `storePath`, with the app's version and instance id,
  // the two user-interaction callbacks, the device gateway address, the production flag and the
  // log sink. One engine serves each store path in the process. `defaultProfile` answers the
  // default profile's handle at each sign-in; `allowedOrigin` is the site of profiles without a
  // login address.
  static std::shared_ptr<Nexal> live(std::string appVersion, std::string appInstanceId,
                                     AuthenticationPromptHandler authenticationPrompt, AskToSignHandler askToSign,
                                     std::string deviceGatewayUrl, bool isProduction, LogSink with,
                                     std::filesystem::path storePath,
                                     std::function<std::optional<std::string>()> defaultProfile = {},
                                     std::string allowedOrigin = {});

  // The stored profiles, oldest first.
  virtual void getProfiles(Callback<std::vector<Profile>> callback) = 0;
  // Deletes the profile with this handle and its key.
  virtual void deleteProfile(std::string handle, Callback<void> callback) = 0;
  // Signs in or registers with a request URL.
  virtual void handleURL(std::string from, TrustedSource trusted, Callback<HandleUrlResponse> callback) = 0;
  // Whether the URL is one of the app's request URLs for this scheme.
  virtual void isValidUrl(std::string url, std::string scheme, Callback<bool> callback) = 0;
  // Asks the version-retirement switch at this address.
  virtual void checkRetirement(std::string value, Callback<CheckRetireResponse> callback) = 0;

  // A value of the same engine that reports a transfer's progress to the handler.
  virtual std::shared_ptr<Nexal> copy(ExportProgressHandler withExportProgress) = 0;
  virtual std::shared_ptr<Nexal> copy(ImportProgressHandler withImportProgress) = 0;
  // Transfers to and from another device (`export` and `import` are C++ keywords, hence the names).
  virtual void exportProfiles(std::vector<std::string> handles, std::string url, Callback<void> callback) = 0;
  virtual void importProfiles(std::string code, std::string url, Callback<std::vector<Profile>> callback) = 0;
  // Stops the running transfer, if any.
  virtual void cancel(Callback<void> callback) = 0;

  // Creates or upgrades the store's schema.
  virtual void migrate(std::string boltPath, std::string sqlPath, Callback<void> callback) = 0;
  // Stops the process (not in production).
  virtual void crashTest(Callback<void> callback) = 0;
  // Creates a test profile: handle, name, logo address, login address, enroll address.
  virtual void createProfile(std::string handle, std::string name, std::string logoURL,
                             std::optional<std::string> loginURI, std::optional<std::string> enrollURI,
                             Callback<void> callback) = 0;
};

}  // namespace platform::nexal
