#include "app/services/VersionRetirementReducer.h"

#include <QString>
#include <QUrl>

namespace app::services {

namespace {

using architecture::Effect;
using Action = VersionRetirementAction;

// The info link as a URL; nothing for a text that is not one (the empty text included).
std::optional<QUrl> infoURL(const std::string& text) {
  if (text.empty()) return std::nullopt;
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

Effect<Action> reduce(VersionRetirementState& state, const Action& action) {
  const auto& current = shell::Current();
  if (std::holds_alternative<architecture::Case<"checkForUpdate">>(action)) {
    return Effect<Action>::merge(
        current.logging.logInfo(shell::LogCategory::versionRetirement, "Checking for retirement status.").map<Action>(),
        current.checkForUpdate.map<Action>());
  }
  const auto url = infoURL(state.checkRetirementSwitchResponse.infoURL);
  if (!url) {
    // A link that cannot be opened is not offered.
    state.shouldHideInfoButton = true;
    return Effect<Action>::none();
  }
  return Effect<Action>::merge(current.logging.logInfo(shell::LogCategory::versionRetirement, "Checking app info").map<Action>(),
                               current.openURL(*url).map<Action>());
}

}  // namespace

const VersionRetirementReducer& versionRetirementReducer() {
  static const VersionRetirementReducer reducer(
      [](VersionRetirementState& state, const VersionRetirementAction& action, const shell::LegacyEnvironment&) {
        return reduce(state, action);
      });
  return reducer;
}

}  // namespace app::services
