/*
 * Finds the workgroup set in the [global] section of an smb.conf text. workgroupFromSmbConf makes
 * one pass, remembering whether the current line lies in that section and which value came last;
 * readWorkgroup feeds it the file, or returns nothing when the read fails.
 */
#include "platform/device/SmbConf.h"

#include <algorithm>
#include <cctype>

#include "TextFields.h"

namespace platform::device {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::string> workgroupFromSmbConf(std::string_view text) {
  std::optional<std::string> workgroup;
  bool inGlobal = false;
  for (const std::string_view raw : detail::lines(text)) {
    const std::string_view line = detail::trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // A header without its bracket, such as "[global", also ends the current section, so the
      // settings after it are skipped.
      inGlobal = close != std::string_view::npos && lowered(detail::trim(line.substr(1, close - 1))) == "global";
      continue;
    }
    if (!inGlobal) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (lowered(detail::trim(line.substr(0, equals))) != "workgroup") continue;
    const std::string_view value = detail::trim(line.substr(equals + 1));
    // A later setting overrides an earlier one, as the server itself reads the file.
    workgroup = value.empty() ? std::nullopt : std::optional<std::string>(value);
  }
  return workgroup;
}

std::optional<std::string> readWorkgroup(const FileReader& read) {
  const auto contents = read(std::string(kSmbConfPath));
  if (!contents) return std::nullopt;
  return workgroupFromSmbConf(*contents);
}

}  // namespace platform::device
