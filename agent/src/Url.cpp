/*
 * Parses absolute URLs strictly: text that breaks a rule gives no URL and is never repaired.
 * `parse` checks the characters of the whole text first, then cuts off the scheme and, after `//`,
 * the host and port. Scheme and host are stored in lower case for comparing, while
 * `absoluteString` keeps the text as given. `origin` builds on the parsed parts,
 * `withoutQueryAndFragment` on the kept text, and `requestURL` joins a host and a target and sends
 * them through `parse`.
 */
#include "agent/Url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace agent {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only printable ASCII passes, so a space or any byte of a UTF-8 character must arrive
// percent-encoded.
bool allowedCharacter(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  switch (c) {
    case '<': case '>': case '"': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!allowedCharacter(text[i])) return std::nullopt;
    // Both digits must lie inside the text: `%4` at the very end fails on the length test before
    // `text[i + 2]` is read.
    if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return std::nullopt;
  }
  if (std::count(text.begin(), text.end(), '#') > 1) return std::nullopt;

  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }

  URL url;
  url.absoluteString = std::string(text);
  url.scheme = lower(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // With no delimiter the search gives `npos`, and `min` turns that into the whole rest.
    const std::size_t authorityEnd = std::min(rest.size(), rest.find_first_of("/?#"));
    std::string_view authority = rest.substr(0, authorityEnd);
    rest.remove_prefix(authorityEnd);
    // The last `@` ends the user info, so `a@b@c` has the host `c`; `absoluteString` still holds
    // all of it.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // The host keeps its brackets, so `origin` can append `:port` without ambiguity.
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else {
      if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
      if (const auto portColon = authority.find(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
      }
    }
    if (host.empty() && url.scheme != "file") return std::nullopt;
    if (!port.empty()) {
      unsigned value = 0;
      const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
      // `from_chars` stops at the first non-digit, so `80a` is caught by the end check and 65536
      // by the range check.
      if (error != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
      url.port = static_cast<std::uint16_t>(value);
    }
    url.host = lower(host);
  }
  // Brackets belong to an IPv6 host only.
  if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return url;
}

std::string URL::origin() const {
  if (host.empty()) return {};
  std::string out;
  out.append(scheme).append("://").append(host);
  // A scheme without a default gives `nullopt`, which differs from any set port, so that port is
  // written out.
  if (port && port != defaultPort(scheme)) out.append(":").append(std::to_string(*port));
  return out;
}

std::string URL::withoutQueryAndFragment() const {
  return absoluteString.substr(0, absoluteString.find_first_of("?#"));
}

std::optional<URL> requestURL(std::string_view host, std::string_view target) {
  if (host.empty() || !target.starts_with('/') || target.starts_with("//")) return std::nullopt;
  // These characters would move the end or start of the host inside `parse`; a `:port` may stay.
  if (host.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  std::string text = "http://";
  text.append(host);
  text.append(target);
  return URL::parse(text);
}

}  // namespace agent
