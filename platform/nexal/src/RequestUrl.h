// The request URLs the local core handles (the grammar is documented in Nexal.h): recognising
// their shape and reading their parameters. Pure functions; no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::nexal::detail {

inline constexpr std::size_t kMaxUrlBytes = 8 * 1024;

enum class RequestKind { selfIssue, registration };

// The error names a malformed request gives.
inline constexpr std::string_view kMissingToken = "missingToken";
inline constexpr std::string_view kTokenExpired = "tokenExpired";
inline constexpr std::string_view kInvalidToken = "invalidToken";

struct RequestUrl {
  RequestKind kind = RequestKind::selfIssue;
  bool loopback = false;   // the http://<loopback>:<port>/ form
  std::string_view query;  // after "?", may be empty
};

// The shape of a request URL. With a scheme, the custom form must use it (letter case aside);
// without one, any scheme other than http and https is accepted for the custom form.
std::optional<RequestUrl> splitRequestUrl(std::string_view url, std::optional<std::string_view> scheme);

// Parameters by name: only the names asked for are kept; each must appear at most once and
// decode to UTF-8 without NUL. Fails with the error name "invalidToken".
using Parameters = std::map<std::string, std::string, std::less<>>;
std::expected<Parameters, std::string_view> parseQuery(std::string_view query,
                                                       std::span<const std::string_view> names);

// A sign-in request with its parameters checked.
struct SignInRequest {
  std::string nonce;
  std::string redirectUri;
  std::optional<std::string> handle;
  std::optional<std::string> app;
};

// A registration (or test-profile) request with its parameters checked.
struct RegisterRequest {
  std::string token;
  std::optional<std::string> handle;
  std::optional<std::string> name;
  std::optional<std::string> loginUri;
  std::optional<std::string> logo;
};

// Reads and checks a request's parameters; `now` is whole seconds since 1970 for `exp`.
// Fails with an error name: missingToken, tokenExpired or invalidToken.
std::expected<SignInRequest, std::string_view> readSignIn(std::string_view query, std::int64_t now);
std::expected<RegisterRequest, std::string_view> readRegister(std::string_view query, std::int64_t now);

// Absolute http or https URL with a host, printable ASCII without spaces.
bool isHttpUrl(std::string_view url);
// 1-512 characters of [A-Za-z0-9_-].
bool isToken(std::string_view text);
// A profile handle: 1-256 bytes of UTF-8 without control characters.
bool isHandle(std::string_view text);

// Percent-encodes every byte outside [A-Za-z0-9-._~].
std::string percentEncode(std::string_view text);
// The URL with "name=value" pairs appended to its query, before any fragment.
std::string appendQuery(std::string_view url, std::string_view pairs);

}  // namespace platform::nexal::detail
