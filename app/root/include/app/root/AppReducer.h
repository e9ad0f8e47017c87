#pragma once

// The root reducer tree: every feature's reducer attached to the root state in a fixed order.
// For one running-app action the reducers run (and their effects are merged) in this order:
// the add-profile branch (error report, code, version retirement, camera; tracking; the flow),
// the settings branch (error report, version retirement; tracking; settings with posture), the
// home branch (cards; set-up popover; tracking; home), the registration window, the URL handler,
// authentication, the app-level error report, version retirement, remote configuration, posture,
// remote-configuration tracking, and last the app level. Every root action is logged before its
// effects run.

#include <optional>
#include <thread>

#include "app/credentials/url/Authentication.h"
#include "app/credentials/url/URLHandler.h"
#include "app/posture/HalvexReducer.h"
#include "app/profiles/add/AddProfileReducer.h"
#include "app/profiles/add/CodeReducer.h"
#include "app/profiles/camera/CameraReducer.h"
#include "app/profiles/card/CardReducer.h"
#include "app/profiles/home/HomeReducer.h"
#include "app/profiles/registration/RegisterProfileReducer.h"
#include "app/root/AppLevel.h"
#include "app/root/AppState.h"
#include "app/root/StartUp.h"
#include "app/services/ErrorReportReducer.h"
#include "app/services/RemoteConfigReducer.h"
#include "app/services/RemoteConfigTrackingReducer.h"
#include "app/services/VersionRetirementReducer.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/ui/settings/SettingsReducer.h"
#include "architecture/Reducer.h"
#include "architecture/Tuple.h"

namespace app::root {

using Environment = shell::LegacyEnvironment;
using InitializedReducer = architecture::Reducer<AppState::Initialized, AppAction::Initialized, Environment>;
using ExplicitToastFlag = services::Feature<services::ExplicitToastErrorCopy>;

// The reducers the tree attaches, each over its own state, action and environment. The app's
// tree takes the features' own reducers (`live()`); tests hand in probes.
struct ChildReducers {
  template <class S, class A, class E = Environment>
  using R = architecture::Reducer<S, A, E>;

  R<services::ErrorReportState, services::ErrorReportAction> errorReport;
  R<services::VersionRetirementState, services::VersionRetirementAction> versionRetirement;
  R<profiles::add::Code, profiles::add::CodeAction, profiles::add::CodeEnvironment> code;
  R<profiles::camera::CameraState, profiles::camera::CameraAction, profiles::camera::CameraLocalEnvironment> camera;
  R<architecture::Tuple2<std::optional<profiles::add::AddProfileState>, ExplicitToastFlag>, profiles::add::AddProfileAction>
      addProfile;
  ui::settings::SettingsFeatureReducer settings;
  R<profiles::card::CardState, profiles::card::CardAction> card;
  R<profiles::home::SetUpPopoverState, profiles::home::SetUpPopoverAction, architecture::Unit> setUpPopover;
  R<architecture::Tuple2<profiles::home::HomeState, ExplicitToastFlag>, profiles::home::HomeAction> home;
  R<profiles::registration::RegisterProfileState, profiles::registration::RegisterProfileAction> registerProfile;
  R<credentials::url::URLHandlerState, credentials::url::URLHandlerAction> urlHandler;
  R<credentials::url::AuthenticationLocalState, credentials::url::AuthenticationAction> authentication;
  // Remote configuration together with its client's lifecycle (the app's is
  // `combinedRemoteConfigReducer` for the build's SDK key and a 120 s download interval).
  services::RemoteConfigReducer remoteConfig;
  R<architecture::Tuple2<posture::HalvexState, AppInstanceId>, posture::HalvexAction> halvex;
  R<services::RemoteConfigTrackingState, services::RemoteConfigTrackingAction, services::RemoteConfigEnvironment>
      remoteConfigTracking;
  AppLevelReducer appLevel;
  InitializingReducer initializing;
  RootReducer initialState;
  // The two environments the settings feature runs with: copies of the live record, taken when
  // the tree is built (posture first, settings second).
  ui::settings::SettingsFeatureEnvironment settingsEnvironment;

  // The features' own reducers and the live record's copies.
  static ChildReducers live();
};

// The running app's reducer over `children`, in the order above.
InitializedReducer makeInitializedReducer(const ChildReducers& children);

// The root reducer over `children`: start-up, the running app and the initial state, under the
// action log.
RootReducer makeAppReducer(const ChildReducers& children);

// The app's root reducer, built once on first use over the live children.
const RootReducer& appReducer();

// The root reducer for a store used on the main thread while answers may arrive on other
// threads: every action an effect emits off the thread that built it is sent on the main queue
// instead, in order. On that thread actions go straight through, so every synchronous chain
// stays within its send.
RootReducer deliveringOnMainThread(RootReducer reducer, std::thread::id mainThread = std::this_thread::get_id());

}  // namespace app::root
