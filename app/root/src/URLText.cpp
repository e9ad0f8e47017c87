/*
 * Works on URLs as plain text, without building a URL object. Reading a query value is strict: the
 * whole text is checked first, and a malformed one gives nothing. Shortening for the log is
 * lenient and accepts arbitrary text, since it only looks for the first separator.
 */
#include "app/root/URLText.h"

#include "architecture/ValueText.h"

namespace app::root {

namespace {

// The bytes a URL text may hold: printable ASCII without the characters no URL carries
// unescaped (blank, quote, angle brackets, backslash, caret, backquote, braces, bar).
bool allowedInURL(unsigned char c) {
  // The upper bound also rejects the bytes of non-ASCII characters, which a URL has to carry as
  // escapes.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text`; nothing when an escape is broken.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two characters after the percent sign: "%4" stops here, while "%41" gives 4
    // * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexDigit(text[i + 1]);
    const int low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> firstQueryValue(std::string_view url, std::string_view name) {
  for (unsigned char c : url) {
    if (!allowedInURL(c)) return std::nullopt;
  }
  const auto fragmentAt = url.find('#');
  // A second "#" is no URL.
  if (fragmentAt != std::string_view::npos && url.find('#', fragmentAt + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // The fragment is cut off before the query is sought, so a question mark after "#" does not
  // start one.
  const std::string_view beforeFragment = url.substr(0, fragmentAt);
  // Every escape of the whole text must be well formed, as a URL parser checks them all.
  if (!percentDecoded(url)) return std::nullopt;
  const auto queryAt = beforeFragment.find('?');
  if (queryAt == std::string_view::npos) return std::nullopt;
  std::string_view query = beforeFragment.substr(queryAt + 1);
  while (true) {
    const auto end = query.find('&');
    // Items are split before decoding, so an escaped "&" or "=" stays part of its name or value.
    const std::string_view item = query.substr(0, end);
    const auto equals = item.find('=');
    auto itemName = percentDecoded(item.substr(0, equals));
    if (itemName && *itemName == name) {
      // A bare name gives nothing, while "name=" gives an empty string. Either way the first match
      // ends the search.
      if (equals == std::string_view::npos) return std::nullopt;
      return percentDecoded(item.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A missing, unreadable or unknown flow_type falls back to scheme.
shared::FlowType schemeURLFlowType(std::string_view url) {
  const auto value = firstQueryValue(url, "flow_type");
  if (!value) return shared::FlowType::scheme;
  return shared::flowTypeFromRawValue(*value).value_or(shared::FlowType::scheme);
}

std::string urlForLog(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string printedArguments(const std::vector<std::string>& arguments, bool redacted) {
  if (!redacted) return architecture::describe(arguments);
  std::vector<std::string> shown;
  shown.reserve(arguments.size());
  for (const auto& argument : arguments) {
    // Only arguments containing "://" are cut; the others are printed as they are, and the count
    // and order stay the same.
    shown.push_back(argument.find("://") != std::string::npos ? urlForLog(argument) : argument);
  }
  return architecture::describe(shown);
}

}  // namespace app::root
