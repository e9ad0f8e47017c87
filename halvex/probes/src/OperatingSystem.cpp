#include "halvex/probes/OperatingSystem.h"

#include <algorithm>
#include <vector>

#include "TextBreaks.h"

namespace halvex {

std::string_view Sysctl::rawValue(Key key) noexcept {
  switch (key) {
    case Key::hwModel:
      return "hw.model";
  }
  return {};
}

std::optional<Sysctl::Key> Sysctl::fromRawValue(std::string_view text) noexcept {
  if (text == "hw.model") return Key::hwModel;
  return std::nullopt;
}

std::string Sysctl::valueFor(Key key, const ProbeHost& host) {
  return host.sysctlString(rawValue(key)).value_or(std::string());
}

std::string model(const ProbeHost& host) { return Sysctl::valueFor(Sysctl::hwModel, host); }

namespace {

bool isAsciiAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The text matched by the pattern "[(][Bb].* [0-9a-zA-Z]*[)]" (leftmost start, greedy ".*" that
// does not cross a line break), found without a backtracking engine: its cost stays linear in the
// text for each start, and it cannot exhaust the stack on long input.
std::optional<std::string_view> matchBuildPattern(std::string_view text) {
  for (std::size_t start = 0; start + 1 < text.size(); ++start) {
    if (text[start] != '(' || (text[start + 1] != 'B' && text[start + 1] != 'b')) continue;
    // ".*" runs at most to the first line break after "(B".
    const std::size_t lineEnd = std::min(text.size(), start + 2 + detail::lineBreakFreeLength(text.substr(start + 2)));
    // Greedy: the last ")" before the line break that follows " " and a run of letters and
    // digits, with that space at or after the ".*" begins.
    for (std::size_t close = lineEnd; close-- > start + 2;) {
      if (text[close] != ')') continue;
      std::size_t runStart = close;
      while (runStart > start + 2 && isAsciiAlphanumeric(text[runStart - 1])) --runStart;
      if (runStart >= start + 3 && text[runStart - 1] == ' ') return text.substr(start, close + 1 - start);
    }
    // A later start on the same line can only match less, so none of them matches either.
    start = lineEnd - 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> buildFromVersionString(std::string_view versionString) {
  const auto match = matchBuildPattern(versionString);
  if (!match) return std::nullopt;

  std::string matched;
  for (const char c : *match) {
    if (c != '(' && c != ')') matched += c;
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= matched.size()) {
    const std::size_t space = matched.find(' ', start);
    const std::size_t end = space == std::string::npos ? matched.size() : space;
    if (end > start) pieces.push_back(matched.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  return pieces[1];
}

std::optional<std::string> ProcessInfo::build(const ProbeHost& host) {
  return buildFromVersionString(host.operatingSystemVersionString());
}

}  // namespace halvex
