#pragma once

// The app level: the last reducer of the running app. It turns URLs from the command line, the
// agent and the pasteboard into requests, validates and queues them and hands them one at a
// time to the URL handler; it runs the launch chain (feature flags, the credential core, the
// launch effects) and reacts to the app's life (shown, hidden, terminating), the status item, the
// retirement answer and the app-level error report.

#include <optional>
#include <string>

#include "app/credentials/url/URLResponse.h"
#include "app/root/AppState.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Effect.h"
#include "architecture/Reducer.h"
#include "shared/CommandLine.h"
#include "shared/FlowType.h"

namespace app::root {

using AppLevelReducer = architecture::Reducer<AppState::Initialized, AppAction::Initialized, shell::LegacyEnvironment>;
using InitializedEffect = architecture::Effect<AppAction::Initialized>;

// The app-level reducer, built once on first use. It reads every dependency from Current() and
// ignores the environment it is given.
const AppLevelReducer& appLevelReducer();

// Takes the first pending request, if any, and sends it through validation again.
InitializedEffect handleNextPendingURL(AppState::Initialized& state);

// Clears the pasteboard for a request that came from it ("copy"); nothing for any other.
InitializedEffect clearClipboardIfCopied(shared::FlowType flowType);

// The result handler of a request the agent waits for: answers the agent for `url` once, with
// the redirect of a success, the text of a failure, or "The request completed without a
// redirect." for a success without one. Later calls of any copy do nothing.
Request::ResultHandler answeringAgent(const std::string& url);

// The launch effects, run once the credential core has started, in this order: analytics
// set-up, the process-start event, the agent's login item (for `commandLineArgs`), the observer
// of the agent's requests (`delegate`), the posture dictionary, the retirement answer, a reload
// of the profile list and the network-type monitor.
InitializedEffect launchEffects(shell::AppDelegate* delegate,
                                const std::optional<shared::CommandLineArgument>& commandLineArgs);

// The texts with which dropped requests are answered.
namespace answer {
inline constexpr const char* invalidURL = "URL not valid. Failed to continue with handling URL.";
inline constexpr const char* alreadyProcessed = "Url already processed before: ";
inline constexpr const char* retired = "This version of the app is retired.";
inline constexpr const char* withoutRedirect = credentials::url::completedWithoutRedirect;
}  // namespace answer

}  // namespace app::root
