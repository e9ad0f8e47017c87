/*
 * Converts log categories to their text names and back, with the reverse lookup built on the
 * forward one so that each spelling stands in a single switch.
 */
#include "app/shell/LogCategory.h"

namespace app::shell {

std::string_view rawValue(LogCategory category) {
  switch (category) {
    case LogCategory::analytics: return "analytics";
    case LogCategory::client: return "client";
    case LogCategory::export_: return "export";
    case LogCategory::import: return "import";
    case LogCategory::other: return "other";
    case LogCategory::profile: return "profile";
    case LogCategory::registrationAndSigning: return "registrationAndSigning";
    case LogCategory::ui: return "ui";
    case LogCategory::tesk: return "tesk";
    case LogCategory::versionRetirement: return "versionRetirement";
    case LogCategory::remoteConfig: return "remoteConfig";
    case LogCategory::rustCore: return "rustCore";
    case LogCategory::authenticationPrompt: return "authenticationPrompt";
  }
  // Reached only by a value that no case above names, such as one cast from an integer.
  return "other";
}

std::optional<LogCategory> logCategory(std::string_view text) {
  // The match is exact and case-sensitive: "export" gives export_, while "Export" gives nothing.
  for (LogCategory category : allLogCategories)
    if (rawValue(category) == text) return category;
  return std::nullopt;
}

}  // namespace app::shell
