#pragma once

// The settings feature's reducers: the app-wide commands of the main menu and the developer
// commands (`settingsReducer`), the relay that lets the settings side ask the posture feature for
// a fresh record and receive it (`halvexRelayReducer`), and the feature that combines both with
// the posture reducer (`makeSettingsFeatureReducer`).

#include "app/posture/Halvex.h"
#include "app/root/AppInstanceId.h"
#include "app/services/Features.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/ui/settings/Settings.h"
#include "architecture/Either.h"
#include "architecture/Reducer.h"
#include "architecture/Tuple.h"

namespace app::ui::settings {

// The feature flag that picks the explicit wording of the error toast's report button.
using ExplicitToastErrorCopyFeature = services::Feature<services::ExplicitToastErrorCopy>;

// The settings half of the feature's state: the settings state and the flag it reads.
using SettingsPart = architecture::Tuple2<SettingsState, ExplicitToastErrorCopyFeature>;
// The posture half: the root's posture state and the app instance identifier.
using HalvexPart = architecture::Tuple2<posture::HalvexState, root::AppInstanceId>;

using SettingsFeatureState = architecture::Both<HalvexPart, SettingsPart>;
using SettingsFeatureAction = architecture::Either<posture::HalvexAction, SettingsAction>;
using SettingsFeatureEnvironment = architecture::Both<shell::LegacyEnvironment, shell::LegacyEnvironment>;

using SettingsReducer = architecture::Reducer<SettingsPart, SettingsAction, shell::LegacyEnvironment>;
using HalvexReducer = architecture::Reducer<HalvexPart, posture::HalvexAction, shell::LegacyEnvironment>;
using SettingsFeatureReducer =
    architecture::Reducer<SettingsFeatureState, SettingsFeatureAction, SettingsFeatureEnvironment>;

// Handles every settings action. It ignores the environment it is given and reaches the world
// through Current(); it changes the settings state and never the flag.
const SettingsReducer& settingsReducer();

// `getHalvex` on the settings side asks the posture side for `update`; a finished record on the
// posture side (`halvexUpdated`) comes back to the settings side as `halvex`. Changes no state.
const SettingsFeatureReducer& halvexRelayReducer();

// The feature: settingsReducer on the right halves combined with `halvexReducer` on the left
// halves, that pair combined with the relay. All three run for every action, in that order.
SettingsFeatureReducer makeSettingsFeatureReducer(HalvexReducer halvexReducer);

// The sample prompt of the simulated authentication.
platform::nexal::AuthenticationPrompt sampleAuthenticationPrompt();

// The placeholder addresses of "Create Test With Login Button" live with the menu
// (app/ui/AppMenu.h); the extra data of the test auto report lives here.
inline constexpr const char* autoReportContextKey = "some_arbitrary_context";
inline constexpr const char* autoReportContextValue = "some_arbitrary_context_value";

}  // namespace app::ui::settings
