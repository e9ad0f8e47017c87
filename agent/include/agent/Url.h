#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

namespace agent {

// A URL as the agent handles it: the text exactly as it was given, plus the parts the agent reads.
// Only texts that `parse` accepts become URLs.
struct URL {
  std::string absoluteString;
  std::string scheme;              // lower case
  std::string host;                // lower case; empty without an authority
  std::optional<std::uint16_t> port;

  // A strict reading: refuses the empty text, spaces, control characters, characters outside
  // ASCII and characters no URL may hold ("<", ">", "\"", "\\", "^", "`", "{", "|", "}"), a bad
  // percent escape, a second "#", a missing or malformed scheme, and an authority with an empty
  // host or a port outside 0-65535.
  static std::optional<URL> parse(std::string_view text);

  // "scheme://host[:port]" as a browser sends it in an Origin header (the scheme's default port
  // left out); empty for a URL without a host.
  std::string origin() const;

  // The text without its query and fragment: what a log line may show of it.
  std::string withoutQueryAndFragment() const;

  friend bool operator==(const URL& a, const URL& b) { return a.absoluteString == b.absoluteString; }
};

// The URL handed to the app for a request that reached the local server: "http://" + the Host
// header + the request target. Nothing when the target is not an origin-form path ("/...") or the
// result does not parse.
std::optional<URL> requestURL(std::string_view host, std::string_view target);

}  // namespace agent

ARCHITECTURE_DISPLAY_NAME("URL", agent::URL);

// A URL prints as its text; in a log line without its query and fragment.
template <>
struct architecture::ValueText<agent::URL> {
  static void write(TextWriter& out, const agent::URL& url) {
    out.raw(out.forLog() ? url.withoutQueryAndFragment() : url.absoluteString);
  }
};
