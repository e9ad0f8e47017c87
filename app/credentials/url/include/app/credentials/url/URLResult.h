#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"
#include "platform/nexal/Nexal.h"

namespace app::credentials::url {

// What kind of request a URL is.
enum class URLResultType { selfIssue, trustedSelfIssue, register_, unknownRequest };

// "URLSelfIssueResponse", "TrustedURLSelfIssueResponse", "URLRegisterResponse", "UnknownRequest".
std::string_view rawValue(URLResultType type);

// What the credential core made of a handled URL.
struct URLResult {
  std::string operation;
  platform::nexal::Profile profile;
  std::optional<std::string> redirect;
  std::optional<bool> handledRedirectExternally;

  bool operator==(const URLResult&) const = default;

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
