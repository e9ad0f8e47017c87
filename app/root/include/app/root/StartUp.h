#pragma once

// Start-up: the app instance identifier is read from the user defaults (or generated, logged and
// stored), announced, and the root state becomes the initial running state. Every step's effect
// delivers at once, so the whole chain runs inside the one send of `initialize`.

#include "app/root/AppState.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"

namespace app::root {

using InitializingReducer = architecture::Reducer<AppState, AppAction::Initializing, shell::LegacyEnvironment>;
using RootReducer = architecture::Reducer<AppState, AppAction, shell::LegacyEnvironment>;

// Reads, or creates and stores, the identifier and announces it; never touches the state. Its
// dependencies come from Current().
const InitializingReducer& initializingReducer();

// On the announced identifier, replaces the root state by the initial running state and sends
// `onInitialized` of the running app; every other action changes nothing.
const RootReducer& initialStateReducer();

// The running state the app starts with, for `appInstanceId`.
AppState::Initialized initialRunningState(AppInstanceId appInstanceId);

}  // namespace app::root
