/*
 * Parses and checks the URLs that ask for a sign-in or a registration, and offers helpers for
 * building query strings. splitRequestUrl settles which kind of request a URL is and yields its
 * query still encoded; readSignIn or readRegister then decodes that query through parseQuery and
 * checks each parameter. Decoding comes before checking, so the rules apply to the real characters
 * and not to their escapes. A rejected query is reported by one of a few fixed error values. No
 * state is kept between calls.
 */
#include "RequestUrl.h"

#include <algorithm>
#include <array>

namespace platform::nexal::detail {

namespace {

// Changes ASCII letters only and does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The sizes must match first, since std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII without space: what a request URL may hold.
bool isUrlText(std::string_view text) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the lower
  // bound, otherwise the upper one.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

bool isPort(std::string_view text) {
  // At most five digits keeps stoi within range. "00080" passes as 80, while "0" and "65536" fail
  // the range test.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), isDigit)) return false;
  const int port = std::stoi(std::string(text));
  return port >= 1 && port <= 65535;
}

// An exact, case-sensitive match; "register/" is not a known path.
std::optional<RequestKind> kindOf(std::string_view path) {
  if (path == "self-issue") return RequestKind::selfIssue;
  if (path == "register") return RequestKind::registration;
  return std::nullopt;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Also turns "+" into a space, as in form encoding: "a%2Bb+c" becomes "a+b c". The resulting bytes
// may be anything, so callers have to check them.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: "%4" is refused, while in "%41" the index of the last digit is 2
      // and the size is 3.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF) without NUL.
bool isCleanUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0) return false;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t cp;
    // The high bits of the first byte give the sequence length, the remaining bits the start of
    // the code point. A stray continuation byte matches no branch and is refused.
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
      cp = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      cp = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      cp = byte & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (next & 0x3F);
    }
    // Indexed by sequence length; a smaller code point would have fitted a shorter form. C0 80,
    // for instance, decodes to 0, which is below 0x80.
    static constexpr std::array<std::uint32_t, 5> kMinimum{0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// `exp`: whole seconds since 1970; past means expired.
std::expected<void, std::string_view> checkExpiry(const Parameters& parameters, std::int64_t now) {
  auto it = parameters.find("exp");
  // Without this parameter the request does not expire.
  if (it == parameters.end()) return {};
  const std::string& text = it->second;
  // Eighteen digits always fit into 64 bits, so stoll below cannot throw.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), isDigit))
    return std::unexpected(kInvalidToken);
  // The second named is still valid: with now at 1000, 1000 passes and 999 is expired.
  if (std::stoll(text) < now) return std::unexpected(kTokenExpired);
  return {};
}

// Moves the value out but leaves the entry in the map, so each name should be taken only once.
std::optional<std::string> take(Parameters& parameters, std::string_view name) {
  auto it = parameters.find(name);
  if (it == parameters.end()) return std::nullopt;
  return std::move(it->second);
}

}  // namespace

// Accepts two shapes: http to a loopback host with an explicit port, whatever scheme is given, or
// another scheme followed directly by the path. The result says which shape it was.
std::optional<RequestUrl> splitRequestUrl(std::string_view url, std::optional<std::string_view> scheme) {
  if (url.size() > kMaxUrlBytes || !isUrlText(url) || url.find('#') != std::string_view::npos) return std::nullopt;
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view urlScheme = url.substr(0, separator);
  if (!isScheme(urlScheme)) return std::nullopt;
  std::string_view rest = url.substr(separator + 3);
  const auto question = rest.find('?');
  // The question mark is required, though the query after it may be empty.
  if (question == std::string_view::npos) return std::nullopt;
  const std::string_view query = rest.substr(question + 1);
  rest = rest.substr(0, question);

  if (equalsNoCase(urlScheme, "http")) {
    // http://<loopback>:<port>/<path>
    std::string_view host;
    if (rest.starts_with("[::1]:")) {
      host = "[::1]";
    } else if (rest.starts_with("127.0.0.1:")) {
      host = "127.0.0.1";
    } else if (startsWithNoCase(rest, "localhost:")) {
      host = "localhost";
    } else {
      return std::nullopt;
    }
    rest.remove_prefix(host.size() + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || !isPort(rest.substr(0, slash))) return std::nullopt;
    auto kind = kindOf(rest.substr(slash + 1));
    if (!kind) return std::nullopt;
    return RequestUrl{*kind, true, query};
  }
  // With a given scheme only that one matches, ignoring case; without one anything but https is
  // accepted, http having been handled above.
  if (scheme ? !equalsNoCase(urlScheme, *scheme) : equalsNoCase(urlScheme, "https")) return std::nullopt;
  auto kind = kindOf(rest);
  if (!kind) return std::nullopt;
  return RequestUrl{*kind, false, query};
}

// names lists the parameters the caller knows. Others are skipped, but a known one that is
// malformed or appears twice fails the whole query.
std::expected<Parameters, std::string_view> parseQuery(std::string_view query,
                                                       std::span<const std::string_view> names) {
  Parameters parameters;
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Without another ampersand the count is npos, which takes everything that is left.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Splits at the first equals sign, so "a=b=c" has the value "b=c"; a pair without one gets an
    // empty value.
    const auto eq = pair.find('=');
    // Decoded before the lookup, so "%6Eonce" counts as nonce. A broken escape in a name is an
    // error even if the name would have been ignored.
    auto name = percentDecode(pair.substr(0, eq));
    if (!name) return std::unexpected(kInvalidToken);
    if (std::find(names.begin(), names.end(), *name) == names.end()) continue;  // unknown: ignored
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value || !isCleanUtf8(*value)) return std::unexpected(kInvalidToken);
    // emplace does not overwrite and reports false for a repeated name, so there is no question of
    // which value wins.
    if (!parameters.emplace(std::move(*name), std::move(*value)).second) return std::unexpected(kInvalidToken);
  }
  return parameters;
}

bool isToken(std::string_view text) {
  return !text.empty() && text.size() <= 512 && std::all_of(text.begin(), text.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '_' || c == '-';
  });
}

// The limit counts bytes, not characters.
bool isHandle(std::string_view text) {
  return !text.empty() && text.size() <= 256 && isCleanUtf8(text) && !hasControl(text);
}

bool isHttpUrl(std::string_view url) {
  if (url.size() > kMaxUrlBytes || !isUrlText(url)) return false;
  std::string_view rest;
  if (startsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else if (startsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Whatever precedes the last "@" is user information and is cut off: "u@h:80" leaves "h:80". A
  // leading colon then means a port without a host.
  const std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  return !host.empty() && host[0] != ':';
}

// An absent or empty nonce has its own error; other malformed values share one. The expiry is
// checked last, so a request that is both malformed and expired is reported as malformed.
std::expected<SignInRequest, std::string_view> readSignIn(std::string_view query, std::int64_t now) {
  static constexpr std::array<std::string_view, 5> kNames{"nonce", "redirect_uri", "handle", "app", "exp"};
  auto parameters = parseQuery(query, kNames);
  if (!parameters) return std::unexpected(parameters.error());
  SignInRequest request;
  auto nonce = take(*parameters, "nonce");
  if (!nonce || nonce->empty()) return std::unexpected(kMissingToken);
  if (!isToken(*nonce)) return std::unexpected(kInvalidToken);
  request.nonce = std::move(*nonce);
  auto redirect = take(*parameters, "redirect_uri");
  // Unlike the parameters after it, this one is required.
  if (!redirect || !isHttpUrl(*redirect)) return std::unexpected(kInvalidToken);
  request.redirectUri = std::move(*redirect);
  request.handle = take(*parameters, "handle");
  if (request.handle && !isHandle(*request.handle)) return std::unexpected(kInvalidToken);
  request.app = take(*parameters, "app");
  if (request.app && (request.app->size() > 256 || hasControl(*request.app))) return std::unexpected(kInvalidToken);
  if (auto expiry = checkExpiry(*parameters, now); !expiry) return std::unexpected(expiry.error());
  return request;
}

// Only the token is required. An optional parameter that is present must still be valid: an empty
// handle or URL is refused, while an empty name passes.
std::expected<RegisterRequest, std::string_view> readRegister(std::string_view query, std::int64_t now) {
  static constexpr std::array<std::string_view, 6> kNames{"token", "handle", "name", "login_uri", "logo", "exp"};
  auto parameters = parseQuery(query, kNames);
  if (!parameters) return std::unexpected(parameters.error());
  RegisterRequest request;
  auto token = take(*parameters, "token");
  if (!token || token->empty()) return std::unexpected(kMissingToken);
  if (!isToken(*token)) return std::unexpected(kInvalidToken);
  request.token = std::move(*token);
  request.handle = take(*parameters, "handle");
  if (request.handle && !isHandle(*request.handle)) return std::unexpected(kInvalidToken);
  request.name = take(*parameters, "name");
  if (request.name && (request.name->size() > 256 || hasControl(*request.name))) return std::unexpected(kInvalidToken);
  request.loginUri = take(*parameters, "login_uri");
  if (request.loginUri && !isHttpUrl(*request.loginUri)) return std::unexpected(kInvalidToken);
  request.logo = take(*parameters, "logo");
  if (request.logo && !isHttpUrl(*request.logo)) return std::unexpected(kInvalidToken);
  if (auto expiry = checkExpiry(*parameters, now); !expiry) return std::unexpected(expiry.error());
  return request;
}

// Leaves only letters, digits and "-._~" as they are. A space becomes "%20" rather than "+", and
// the two bytes of "é" become "%C3%A9"; percentDecode reverses both.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // The cast keeps the table index from going negative for bytes above 0x7f.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// Inserts pairs ahead of any fragment: "/cb?a=1#top" with "b=2" gives "/cb?a=1&b=2#top". The pairs
// are added verbatim, so the caller encodes them first.
std::string appendQuery(std::string_view url, std::string_view pairs) {
  const auto hash = url.find('#');
  std::string_view head = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(head);
  // A new query needs "?" and an existing one "&", unless the text already ends in either of them.
  if (head.find('?') == std::string_view::npos) {
    out.push_back('?');
  } else if (!head.ends_with('?') && !head.ends_with('&')) {
    out.push_back('&');
  }
  out.append(pairs);
  out.append(fragment);
  return out;
}

}  // namespace platform::nexal::detail
