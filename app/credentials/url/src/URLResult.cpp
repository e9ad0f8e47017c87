/*
 * Classifies URLs and decodes the JSON result of handling one. decode parses the text and passes
 * it to fromJson, which checks each field's type and stops at the first fault with an error, so
 * callers get a complete result or none. The raw names of the URL kinds are mapped in both
 * directions from a single switch.
 */
#include "app/credentials/url/URLResult.h"

#include <nlohmann/json.hpp>

#include "platform/nexal/NexalText.h"

namespace app::credentials::url {

std::string_view rawValue(URLResultType type) {
  switch (type) {
    case URLResultType::selfIssue: return "URLSelfIssueResponse";
    case URLResultType::trustedSelfIssue: return "TrustedURLSelfIssueResponse";
    case URLResultType::register_: return "URLRegisterResponse";
    case URLResultType::unknownRequest: break;
  }
  return "UnknownRequest";
}

std::optional<URLResultType> urlResultTypeFromRawValue(std::string_view text) {
  // The search goes through rawValue, so the two directions cannot disagree, but a new type must
  // be added to this list to be recognised. The match is exact, including case.
  for (auto type : {URLResultType::selfIssue, URLResultType::trustedSelfIssue, URLResultType::register_,
                    URLResultType::unknownRequest}) {
    if (rawValue(type) == text) return type;
  }
  return std::nullopt;
}

namespace {

platform::nexal::BridgeError malformed(std::string_view key) {
  return platform::nexal::BridgeError::decodeError("URLResult: \"" + std::string(key) + "\" is missing or mistyped");
}

}  // namespace

std::expected<URLResult, platform::nexal::BridgeError> URLResult::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::unexpected(platform::nexal::BridgeError::decodeError("URLResult: not a JSON object"));
  URLResult result;
  const auto operation = json.find("Operation");
  // Operation and Profile are required: an absent key, a null or a wrong type all give the same
  // error.
  if (operation == json.end() || !operation->is_string()) return std::unexpected(malformed("Operation"));
  result.operation = operation->get<std::string>();
  const auto profile = json.find("Profile");
  if (profile == json.end() || !profile->is_object()) return std::unexpected(malformed("Profile"));
  auto decoded = platform::nexal::Profile::fromJson(*profile);
  // A fault inside the profile is passed on as the profile's own error, without being reworded
  // here.
  if (!decoded) return std::unexpected(decoded.error());
  result.profile = std::move(*decoded);
  // For the two optional fields an explicit null counts as absent and leaves the default, but a
  // value of the wrong type still fails the whole decode.
  if (const auto redirect = json.find("Redirect"); redirect != json.end() && !redirect->is_null()) {
    if (!redirect->is_string()) return std::unexpected(malformed("Redirect"));
    result.redirect = redirect->get<std::string>();
  }
  if (const auto handled = json.find("HandledRedirectExternally"); handled != json.end() && !handled->is_null()) {
    if (!handled->is_boolean()) return std::unexpected(malformed("HandledRedirectExternally"));
    result.handledRedirectExternally = handled->get<bool>();
  }
  return result;
}

std::expected<URLResult, platform::nexal::BridgeError> URLResult::decode(std::string_view jsonText) {
  // The last argument turns exceptions off: bad input yields a discarded value, which must be
  // checked before the JSON is used.
  auto json = nlohmann::json::parse(jsonText, nullptr, false);
  if (json.is_discarded()) return std::unexpected(platform::nexal::BridgeError::decodeError("URLResult: not JSON"));
  return fromJson(json);
}

// A case-sensitive search of the whole text, query included, where the first match wins. A URL
// ending in "self-issue?next=register" is a self-issue; it is trusted if isLocalhost is true and
// untrusted otherwise. The flag has no effect on the other kinds.
URLResultType classifyURL(std::string_view url, bool isLocalhost) {
  if (url.find("self-issue") != std::string_view::npos) {
    return isLocalhost ? URLResultType::trustedSelfIssue : URLResultType::selfIssue;
  }
  if (url.find("register") != std::string_view::npos) return URLResultType::register_;
  return URLResultType::unknownRequest;
}

void URLResult::describe(architecture::TextWriter& out) const {
  auto record = out.record("URLResult");
  record.field("operation", operation);
  record.field("profile", profile);
  // Only a redirect that is present is masked, so a log still shows whether there was one.
  if (out.forLog() && redirect) {
    record.field("redirect", std::string("<redacted>"));
  } else {
    record.field("redirect", redirect);
  }
  record.field("handledRedirectExternally", handledRedirectExternally);
}

}  // namespace app::credentials::url
