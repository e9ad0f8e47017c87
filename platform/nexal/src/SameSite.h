// Schemeful same-site for the sign-in rules: two URLs are same-site when both are https and their
// hosts have the same registrable domain by the Public Suffix List. A host that has no
// registrable domain (an IP address, a public suffix itself, a single label) is same-site only
// with itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::nexal::detail {

// The lower-cased host of an absolute URL (no user info, no port, IPv6 without brackets), or
// none when the URL has no host.
std::optional<std::string> urlHost(std::string_view url);
// The registrable domain of a lower-cased host ("eTLD+1"), or none.
std::optional<std::string> registrableDomain(const std::string& host);
bool sameSite(std::string_view a, std::string_view b);

}  // namespace platform::nexal::detail
