#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"
#include "platform/nexal/Nexal.h"

namespace app::credentials::url {

// What kind of request a URL is.
enum class URLResultType { selfIssue, trustedSelfIssue, register_, unknownRequest };

// "URLSelfIssueResponse", "TrustedURLSelfIssueResponse", "URLRegisterResponse", "UnknownRequest".
std::string_view rawValue(URLResultType type);
// The class whose raw value is `text`, exactly; nothing for any other text.
std::optional<URLResultType> urlResultTypeFromRawValue(std::string_view text);

// What the credential core made of a handled URL.
struct URLResult {
  std::string operation;
  platform::nexal::Profile profile;
  std::optional<std::string> redirect;
  std::optional<bool> handledRedirectExternally;

  bool operator==(const URLResult&) const = default;

  // The JSON form: "Operation" (text) and "Profile" (object, the core's profile form) required;
  // "Redirect" (text) and "HandledRedirectExternally" (Boolean) optional, missing or null for
  // absent; other keys ignored. A missing required key or a value of the wrong type fails the
  // whole decoding.
  static std::expected<URLResult, platform::nexal::BridgeError> fromJson(const nlohmann::json& json);
  static std::expected<URLResult, platform::nexal::BridgeError> decode(std::string_view jsonText);

  // URLResult(operation: ..., profile: ..., redirect: ..., handledRedirectExternally: ...); the
  // redirect, which may carry a signed assertion, prints redacted in the log rendering.
  void describe(architecture::TextWriter& out) const;
};

// The class of a URL; `isLocalhost` when it came through the agent's local web server.
URLResultType classifyURL(std::string_view url, bool isLocalhost);

}  // namespace app::credentials::url

ARCHITECTURE_DISPLAY_NAME("URLResultType", app::credentials::url::URLResultType);
ARCHITECTURE_DISPLAY_NAME("URLResult", app::credentials::url::URLResult);

template <>
struct architecture::ValueText<app::credentials::url::URLResultType> {
  static void write(TextWriter& out, app::credentials::url::URLResultType value) {
    out.raw(app::credentials::url::rawValue(value));
  }
};
