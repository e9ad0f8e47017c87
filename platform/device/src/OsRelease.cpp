/*
 * Works out an operating system version from the text of os-release and debian_version files.
 * readOsVersion fetches the contents through the caller's reader and hands them to osVersionFrom,
 * which touches no files itself. That function takes VERSION_ID and BUILD_ID from the map
 * parseOsRelease builds, and has parseVersionNumbers turn dotted text into numbers. Missing or
 * unparsable input leaves the version's default values in place and is not reported as an error.
 */
#include "platform/device/OsRelease.h"

#include <charconv>
#include <string>

namespace platform::device {
namespace {

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trimmed(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Undoes the shell quoting os-release allows: '…' literally, "…" with backslash escapes of
// $ " \ and `, and bare words with backslash escapes. An unterminated quote runs to the end.
std::string unquoted(std::string_view value) {
  std::string out;
  // Holds the open quote character, or 0 outside quotes. Quoted and bare pieces join into one
  // value: a'b c'd gives ab cd.
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else out += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < value.size() &&
                 std::string_view("$\"\\`").find(value[i + 1]) != std::string_view::npos) {
        // Stepping past the escaped character here keeps an escaped double quote from closing the
        // string. A backslash before any other character is kept as it stands.
        out += value[++i];
      } else {
        out += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < value.size()) {
      out += value[++i];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    // The npos test is needed because npos + 1 wraps to 0, which would keep the same text and loop
    // forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    // An empty key has to be refused here, since the character loop below would accept it.
    if (eq == 0 || eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    bool valid = true;
    for (char c : key) valid = valid && isKeyChar(c);
    if (!valid) continue;
    values[std::string(key)] = unquoted(line.substr(eq + 1));
  }
  return values;
}

std::optional<OsVersion> parseVersionNumbers(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  // Parts the text leaves out stay 0, so "22.04" gives 22, 4, 0.
  std::int32_t parts[3] = {0, 0, 0};
  for (int index = 0; index < 3; ++index) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    // Catches "12." as well: the rest after the dot is empty, so the second round ends here.
    if (piece.empty()) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[index]);
    // The whole piece must be consumed, which rejects "12x". The sign needs its own test because
    // from_chars reads "-0" as plain 0.
    if (ec != std::errc() || ptr != piece.data() + piece.size() || piece.front() == '-' ||
        piece.front() == '+') {
      return std::nullopt;
    }
    if (dot == std::string_view::npos) {
      text = {};
      break;
    }
    text = text.substr(dot + 1);
    if (index == 2) return std::nullopt;  // more than three parts is not a version we know
  }
  if (!text.empty()) return std::nullopt;
  return OsVersion{parts[0], parts[1], parts[2], std::nullopt};
}

OsVersion osVersionFrom(std::optional<std::string_view> osRelease,
                        std::optional<std::string_view> debianVersion) {
  std::map<std::string, std::string> release;
  if (osRelease) release = parseOsRelease(*osRelease);

  OsVersion version;
  std::optional<OsVersion> named;
  if (const auto it = release.find("VERSION_ID"); it != release.end()) {
    named = parseVersionNumbers(it->second);
  }
  if (debianVersion) {
    // debian_version names the point release ("12.11"); testing and unstable write a code name
    // ("trixie/sid"), which refines nothing.
    const auto point = parseVersionNumbers(*debianVersion);
    // With VERSION_ID 12, "12.11" gives 12.11.0, while "11.7" is ignored because the major numbers
    // differ.
    if (point && (!named || named->major == point->major)) named = point;
  }
  if (named) version = *named;
  if (const auto it = release.find("BUILD_ID"); it != release.end() && !it->second.empty()) {
    version.build = it->second;
  }
  return version;
}

OsVersion readOsVersion(const FileReader& read) {
  auto release = read(std::string(kOsReleasePath));
  // The fallback is read only when the first read fails; an empty file that reads successfully
  // does not lead here.
  if (!release) release = read(std::string(kOsReleaseFallbackPath));
  const auto debian = read(std::string(kDebianVersionPath));
  return osVersionFrom(release ? std::optional<std::string_view>(*release) : std::nullopt,
                       debian ? std::optional<std::string_view>(*debian) : std::nullopt);
}

std::string versionString(const OsVersion& version) {
  std::string text = "Version " + std::to_string(version.major) + "." + std::to_string(version.minor) +
                     "." + std::to_string(version.patch);
  if (version.build) text += " (Build " + *version.build + ")";
  return text;
}

}  // namespace platform::device
