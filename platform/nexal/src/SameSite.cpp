#include "SameSite.h"

#include <libpsl.h>

#include <algorithm>
#include <cctype>

namespace platform::nexal::detail {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isHttps(std::string_view url) {
  return url.size() > 8 && lowered(url.substr(0, 8)) == "https://";
}

// The newest list there is: the system's file when it is newer than the one built in.
const psl_ctx_t* publicSuffixList() {
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

std::optional<std::string> urlHost(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority = authority.substr(1, close - 1);
  } else {
    authority = authority.substr(0, authority.find(':'));
  }
  while (authority.ends_with('.')) authority.remove_suffix(1);
  if (authority.empty()) return std::nullopt;
  return lowered(authority);
}

std::optional<std::string> registrableDomain(const std::string& host) {
  // Addresses are not names: the list's default rule would make 10.0.0.1 and 192.168.0.1 share
  // the "domain" 0.1.
  const bool address = host.find(':') != std::string::npos ||
                       std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  if (address) return std::nullopt;
  const psl_ctx_t* list = publicSuffixList();
  if (list == nullptr) return std::nullopt;
  const char* domain = psl_registrable_domain(list, host.c_str());
  if (domain == nullptr) return std::nullopt;
  return std::string(domain);
}

bool sameSite(std::string_view a, std::string_view b) {
  if (!isHttps(a) || !isHttps(b)) return false;
  const auto hostA = urlHost(a);
  const auto hostB = urlHost(b);
  if (!hostA || !hostB) return false;
  if (*hostA == *hostB) return true;
  const auto siteA = registrableDomain(*hostA);
  return siteA && siteA == registrableDomain(*hostB);
}

}  // namespace platform::nexal::detail
