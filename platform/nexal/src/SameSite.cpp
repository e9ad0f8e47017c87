#include "SameSite.h"

#include <dlfcn.h>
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

// The public suffix library, loaded on first use: only pages that ask about another site need it,
// and loading it (with its IDNA and Unicode libraries) at start costs every command.
struct PublicSuffixes {
  const psl_ctx_t* list = nullptr;
  decltype(&psl_registrable_domain) registrableDomain = nullptr;
};

// The newest list there is: the system's file when it is newer than the one built in.
const PublicSuffixes& publicSuffixes() {
  static const PublicSuffixes loaded = [] {
    PublicSuffixes out;
    void* library = ::dlopen("libpsl.so.5", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return out;
    const auto latest = reinterpret_cast<decltype(&psl_latest)>(::dlsym(library, "psl_latest"));
    const auto builtin = reinterpret_cast<decltype(&psl_builtin)>(::dlsym(library, "psl_builtin"));
    out.registrableDomain = reinterpret_cast<decltype(&psl_registrable_domain)>(::dlsym(library, "psl_registrable_domain"));
    if (latest == nullptr || builtin == nullptr || out.registrableDomain == nullptr) return out;
    const psl_ctx_t* newest = latest(nullptr);
    out.list = newest != nullptr ? newest : builtin();
    return out;
  }();
  return loaded;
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
  const PublicSuffixes& suffixes = publicSuffixes();
  if (suffixes.list == nullptr) return std::nullopt;
  const char* domain = suffixes.registrableDomain(suffixes.list, host.c_str());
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
