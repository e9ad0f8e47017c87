#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

namespace app::shell {

// The category of a log line: the journal's CORVANE_CATEGORY and the breadcrumb's category.
// Each case's raw value is its name ("export" and "import" are written with a trailing
// underscore in code only).
enum class LogCategory {
  analytics,
  client,
  export_,
  import,
  other,
  profile,
  registrationAndSigning,
  ui,
  tesk,
  versionRetirement,
  remoteConfig,
  rustCore,
  authenticationPrompt,
};

inline constexpr std::array<LogCategory, 13> allLogCategories = {
    LogCategory::analytics,  LogCategory::client,  LogCategory::export_,
    LogCategory::import,     LogCategory::other,   LogCategory::profile,
    LogCategory::registrationAndSigning,          LogCategory::ui,
    LogCategory::tesk,       LogCategory::versionRetirement,
    LogCategory::remoteConfig, LogCategory::rustCore, LogCategory::authenticationPrompt,
};

// The raw value: the case name.
std::string_view rawValue(LogCategory category);

// The case of a raw value, by exact, case-sensitive match; any other text is no case.
std::optional<LogCategory> logCategory(std::string_view rawValue);

}  // namespace app::shell

ARCHITECTURE_DISPLAY_NAME("LogCategory", app::shell::LogCategory);

template <>
struct architecture::ValueText<app::shell::LogCategory> {
  static void write(TextWriter& out, app::shell::LogCategory value) { out.raw(app::shell::rawValue(value)); }
};

// Compares and hashes by its raw value.
template <>
struct std::hash<app::shell::LogCategory> {
  std::size_t operator()(app::shell::LogCategory value) const noexcept {
    return std::hash<std::string_view>()(app::shell::rawValue(value));
  }
};
