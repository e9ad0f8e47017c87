#include "app/credentials/url/URLResult.h"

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

URLResultType classifyURL(std::string_view url, bool isLocalhost) {
  if (url.find("self-issue") != std::string_view::npos) {
    return isLocalhost ? URLResultType::trustedSelfIssue : URLResultType::selfIssue;
  }
  if (url.find("register") != std::string_view::npos) return URLResultType::register_;
  return URLResultType::unknownRequest;
}

}  // namespace app::credentials::url
