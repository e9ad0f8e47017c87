#include "app/credentials/url/URLResult.h"

namespace app::credentials::url {

namespace {
// A profile as results print it: its handle and name.
struct ProfileText {
  const platform::nexal::Profile* profile;
  void describe(architecture::TextWriter& out) const {
    out.record("Profile").field("handle", profile->handle).field("name", profile->name);
  }
};
}  // namespace

std::string_view rawValue(URLResultType type) {
  switch (type) {
    case URLResultType::selfIssue: return "URLSelfIssueResponse";
    case URLResultType::trustedSelfIssue: return "TrustedURLSelfIssueResponse";
    case URLResultType::register_: return "URLRegisterResponse";
    case URLResultType::unknownRequest: break;
  }
  return "UnknownRequest";
}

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
  record.field("profile", ProfileText{&profile});
  if (out.forLog() && redirect) {
    record.field("redirect", std::string("<redacted>"));
  } else {
    record.field("redirect", redirect);
  }
  record.field("handledRedirectExternally", handledRedirectExternally);
}

}  // namespace app::credentials::url
