/*
 * Builds the app's single root reducer by scoping each child reducer to its slice of the state and
 * nesting the results into one tree. On the way in, a case path picks the child's action out of
 * the app action and a key path getter copies the child's state out; on the way back the setter
 * stores the changed copy. Several branches share the same fields, such as the app instance id,
 * the feature-flag client and the explicit toast flag, so a setter that skips a field loses the
 * child's change to it. The order in which reducers are listed matters, since parts of a screen
 * come before the reducer that owns the screen. A last wrapper moves actions emitted by effects
 * onto the main thread.
 */
#include "app/root/AppReducer.h"

#include <string>
#include <utility>

#include "Cases.h"
#include "platform/dispatch/Queues.h"
#include "shared/Config.h"

namespace app::root {

namespace {

using architecture::CasePath;
using architecture::sameEnvironment;
using architecture::Tuple2;
using architecture::WritableKeyPath;
using Initialized = AppState::Initialized;
using InitializedAction = AppAction::Initialized;
using profiles::add::AddProfileAction;
using profiles::add::AddProfileState;
using profiles::home::HomeAction;
using profiles::home::HomeState;
using ui::settings::SettingsAction;
using ui::settings::SettingsState;

// E defaults to the shared Environment, so the aliases below name just state and action. A child
// with a narrower environment is bridged by the last argument of its pullback.
template <class S, class A, class E = Environment>
using R = architecture::Reducer<S, A, E>;

// combine(a, b): every combination in the tree has exactly two members, nested to the right.
template <class S, class A, class E>
R<S, A, E> combine(R<S, A, E> a, R<S, A, E> b) {
  return R<S, A, E>::combine({std::move(a), std::move(b)});
}

// The const overload serves the getters and the mutable one the setters, so both sides of a key
// path are sure to reach the same field. The add-profile, settings and home reducers all carry
// this flag next to their own state.
const ExplicitToastFlag& explicitFlag(const Initialized& s) { return s.remoteConfig.config.features.explicitToastErrorCopy; }
ExplicitToastFlag& explicitFlag(Initialized& s) { return s.remoteConfig.config.features.explicitToastErrorCopy; }

CasePath<InitializedAction, HomeAction> homeAction() { return cases::path<"home", InitializedAction>(); }
CasePath<InitializedAction, AddProfileAction> addProfileAction() {
  return homeAction().appending(cases::path<"addProfile", HomeAction>());
}
// Settings actions sit on the right side of a two-sided feature action, hence the extra step after
// the settings case. The main settings reducer stops one step earlier, because it handles both
// sides.
CasePath<InitializedAction, SettingsAction> settingsAction() {
  return homeAction().appending(cases::path<"settings", HomeAction>()).appending(ui::settings::SettingsFeatureAction::rightPath());
}

// The tracking pair: the feature-flag client, then the app instance identifier.
WritableKeyPath<Initialized, services::RemoteConfigTrackingState> trackingPair() {
  // The two values live in different parts of Initialized, so no plain member pointer could cover
  // them. Both are written back, even if the child changed just one.
  return WritableKeyPath<Initialized, services::RemoteConfigTrackingState>(
      [](const Initialized& s) { return services::RemoteConfigTrackingState{s.remoteConfig.client, s.appInstanceId}; },
      [](Initialized& s, services::RemoteConfigTrackingState pair) {
        s.remoteConfig.client = std::move(pair.one);
        s.appInstanceId = std::move(pair.two);
      });
}

// Used by the add-profile, settings, home and app-wide branches. They differ only in the action
// path; the client and id they work on are the same ones.
InitializedReducer trackingBinding(const ChildReducers& c, CasePath<InitializedAction, services::RemoteConfigTrackingAction> path) {
  return c.remoteConfigTracking.pullback(trackingPair(), std::move(path),
                                         services::remoteConfigTrackingEnvironment<Environment>);
}

// ---- The main-window branches ----

InitializedReducer addProfileBranch(const ChildReducers& c) {
  using AddR = R<AddProfileState, AddProfileAction>;
  // The same errorReport reducer is scoped again for settings, cards, the registration window and
  // the app as a whole. Each use has its own state field and action case, so one report does not
  // disturb another. The optional() step fits it to a field that may be empty.
  const AddR errorReport = c.errorReport.optional().pullback(&AddProfileState::errorReport,
                                                             cases::path<"errorReport", AddProfileAction>(), sameEnvironment);
  // Code entry runs only while the code-entry screen shows; it reads its own rules, not the
  // record.
  const AddR code = c.code.optional().pullback(AddProfileState::enteredCodePath(), cases::path<"code", AddProfileAction>(),
                                               [](const Environment&) { return profiles::add::liveCodeEnvironment(); });
  const AddR versionRetirement = c.versionRetirement.optional().pullback(
      &AddProfileState::versionRetirement, cases::path<"versionRetirement", AddProfileAction>(), sameEnvironment);
  const AddR camera = c.camera.optional().pullback(
      &AddProfileState::camera, cases::path<"camera", AddProfileAction>(), [](const Environment& e) {
        // The camera logs its default lines at the debug level.
        return profiles::camera::CameraLocalEnvironment{e.logging.logDebug, e.logging.logError};
      });
  // The scopes are peeled from the inside out: first the add-profile state, then the optional
  // around it, then HomeState, then Initialized. Moving optional() would break the match between
  // state types, since HomeState::addProfile may hold nothing.
  const InitializedReducer subfeatures =
      combine(errorReport, combine(code, combine(versionRetirement, camera)))
          .optional()
          .pullback(&HomeState::addProfile, cases::path<"addProfile", HomeAction>(), sameEnvironment)
          .pullback(&Initialized::home, homeAction(), sameEnvironment);
  const InitializedReducer tracking =
      trackingBinding(c, addProfileAction().appending(cases::path<"remoteConfigTracking", AddProfileAction>()));
  using Pair = Tuple2<std::optional<AddProfileState>, ExplicitToastFlag>;
  // No optional() here: the add-profile reducer takes the std::optional itself, so it can create
  // or clear the whole state as well as edit it.
  const InitializedReducer main = c.addProfile.pullback(
      WritableKeyPath<Initialized, Pair>([](const Initialized& s) { return Pair{s.home.addProfile, explicitFlag(s)}; },
                                         [](Initialized& s, Pair pair) {
                                           s.home.addProfile = std::move(pair.one);
                                           explicitFlag(s) = std::move(pair.two);
                                         }),
      addProfileAction(), sameEnvironment);
  // Subfeatures come first so that an action meant for one of them still finds the add-profile
  // state in place, before the main reducer has a chance to clear it.
  return combine(subfeatures, combine(tracking, main));
}

InitializedReducer settingsBranch(const ChildReducers& c) {
  using SetR = R<SettingsState, SettingsAction>;
  const SetR errorReport = c.errorReport.optional().pullback(&SettingsState::errorReport,
                                                             cases::path<"errorReport", SettingsAction>(), sameEnvironment);
  const SetR versionRetirement = c.versionRetirement.optional().pullback(
      &SettingsState::versionRetirement, cases::path<"versionRetirement", SettingsAction>(), sameEnvironment);
  // Unlike the add-profile state, HomeState::settings is scoped without optional(), so these parts
  // do not depend on a settings screen being present.
  const InitializedReducer subfeatures =
      combine(errorReport, versionRetirement)
          .pullback(&HomeState::settings,
                    cases::path<"settings", HomeAction>().appending(ui::settings::SettingsFeatureAction::rightPath()),
                    sameEnvironment)
          .pullback(&Initialized::home, homeAction(), sameEnvironment);
  const InitializedReducer tracking =
      trackingBinding(c, settingsAction().appending(cases::path<"remoteConfigTracking", SettingsAction>()));
  using State = ui::settings::SettingsFeatureState;
  // The left pair, halvex and the app instance id, feeds the halvex reducer that live() puts
  // inside the settings feature. The right pair is the settings state and the toast flag. The
  // app-wide branch scopes a second halvex reducer to the same left pair, so both act on one
  // shared state.
  const InitializedReducer main = c.settings.pullback(
      WritableKeyPath<Initialized, State>(
          [](const Initialized& s) {
            return State{{s.halvex, s.appInstanceId}, {s.home.settings, explicitFlag(s)}};
          },
          [](Initialized& s, State both) {
            s.halvex = std::move(both.left.one);
            s.appInstanceId = std::move(both.left.two);
            s.home.settings = std::move(both.right.one);
            explicitFlag(s) = std::move(both.right.two);
          }),
      homeAction().appending(cases::path<"settings", HomeAction>()),
      // The feature runs with the live copies taken when the tree was built, whatever the store's
      // environment.
      [environment = c.settingsEnvironment](const Environment&) { return environment; });
  return combine(subfeatures, combine(tracking, main));
}

InitializedReducer homeBranch(const ChildReducers& c) {
  using profiles::card::CardAction;
  using profiles::card::CardState;
  using CardR = R<CardState, CardAction>;
  const CardR errorReport =
      c.errorReport.optional().pullback(&CardState::errorReport, cases::path<"errorReport", CardAction>(), sameEnvironment);
  const CardR versionRetirement = c.versionRetirement.optional().pullback(
      &CardState::versionRetirement, cases::path<"versionRetirement", CardAction>(), sameEnvironment);
  // The three card reducers are combined before forEach, so they are applied together to an
  // element of the cards collection. Error report and version retirement come ahead of the card's
  // own reducer.
  const InitializedReducer cards = combine(errorReport, combine(versionRetirement, c.card))
                                       .forEach(&HomeState::cards, cases::path<"card", HomeAction>(), sameEnvironment)
                                       .pullback(&Initialized::home, homeAction(), sameEnvironment);
  // The environment is an empty Unit, so this reducer gets no services through it.
  const InitializedReducer setUpPopover =
      c.setUpPopover
          .pullback(&HomeState::setUpPopover, cases::path<"setUpPopover", HomeAction>(),
                    [](const Environment&) { return architecture::Unit{}; })
          .pullback(&Initialized::home, homeAction(), sameEnvironment);
  const InitializedReducer tracking =
      trackingBinding(c, homeAction().appending(cases::path<"remoteConfigTracking", HomeAction>()));
  using Pair = Tuple2<HomeState, ExplicitToastFlag>;
  // The getter copies the complete HomeState, including the add-profile, settings and card parts
  // that other reducers edit. Listed last in this branch, it works on their results instead of
  // overwriting them with an older copy.
  const InitializedReducer main = c.home.pullback(
      WritableKeyPath<Initialized, Pair>([](const Initialized& s) { return Pair{s.home, explicitFlag(s)}; },
                                         [](Initialized& s, Pair pair) {
                                           s.home = std::move(pair.one);
                                           explicitFlag(s) = std::move(pair.two);
                                         }),
      homeAction(), sameEnvironment);
  return combine(cards, combine(setUpPopover, combine(tracking, main)));
}

// ---- The URL-handler branch ----

InitializedReducer urlHandlerBranch(const ChildReducers& c) {
  using credentials::url::URLHandlerAction;
  using credentials::url::URLHandlerState;
  using profiles::registration::RegisterProfileAction;
  using profiles::registration::RegisterProfileState;
  const auto handlerAction = cases::path<"urlHandler", InitializedAction>();
  const R<RegisterProfileState, RegisterProfileAction> windowErrorReport = c.errorReport.optional().pullback(
      &RegisterProfileState::errorReport, cases::path<"errorReport", RegisterProfileAction>(), sameEnvironment);
  // URLHandlerState holds one case at a time, so the registration reducers are scoped by a case
  // path on the state as well as on the action. The optional() that follows covers the time when
  // there is no URL handler.
  const InitializedReducer u1 = combine(windowErrorReport, c.registerProfile)
                                    .pullback(cases::path<"registerProfile", URLHandlerState>(),
                                              cases::path<"registerProfile", URLHandlerAction>(), sameEnvironment)
                                    .optional()
                                    .pullback(&Initialized::urlHandler, handlerAction, sameEnvironment);
  const InitializedReducer u2 = c.urlHandler.optional().pullback(&Initialized::urlHandler, handlerAction, sameEnvironment);
  using AuthPair = credentials::url::AuthenticationLocalState;
  // Authentication needs values from outside the handler, so its state is assembled by hand
  // instead of by a case path.
  const InitializedReducer u3 = c.authentication.optional().pullback(
      WritableKeyPath<Initialized, std::optional<AuthPair>>(
          [](const Initialized& s) -> std::optional<AuthPair> {
            // Two situations give no state: no handler at all, or a handler in another case such
            // as registerProfile. The optional reducer then has nothing to act on.
            if (!s.urlHandler) return std::nullopt;
            const auto* authentication = cases::get<"authentication">(*s.urlHandler);
            if (authentication == nullptr) return std::nullopt;
            // The last value is true only when a handled request exists and its page has stopped
            // waiting. It is an input only: the setter does not store it, so a change made by the
            // child is dropped.
            return AuthPair{*authentication, s.remoteConfig.config.features.trustedAuthentication,
                            s.handledRequest && s.handledRequest->pageStoppedWaiting};
          },
          [](Initialized& s, std::optional<AuthPair> pair) {
            // Nothing is written unless the handler is still in the authentication case. An empty
            // result is ignored too, so this reducer cannot close the handler by clearing its own
            // state.
            if (!pair || !s.urlHandler || !cases::is<"authentication">(*s.urlHandler)) return;
            s.urlHandler = cases::make<"authentication", URLHandlerState>(std::move(pair->authentication));
            s.remoteConfig.config.features.trustedAuthentication = std::move(pair->trustedAuthentication);
          }),
      handlerAction.appending(cases::path<"authentication", URLHandlerAction>()), sameEnvironment);
  // The registration window and its error report are listed before the handler's own reducer,
  // which works on the whole optional and could switch the case under them.
  return combine(u1, combine(u2, u3));
}

// ---- The app-wide branch ----

services::RemoteConfigLocalEnvironment remoteConfigLocalEnvironment(const Environment& e) {
  const auto& config = e.remoteConfig;
  // The members are filled by position: seven from the remote configuration, then the two log
  // functions. Keep this order in step with the struct, as swapping two members of the same type
  // would still compile.
  return services::RemoteConfigLocalEnvironment{
      config.dataFileURL,         config.loadDataFile,       config.saveDataFile,
      config.startListeningForUpdates, config.startWithDataFile, config.startWithoutDataFile,
      config.getEnabledFeatures,
      // Remote configuration writes its default lines at the debug level.
      e.logging.logDebug,         e.logging.logError,
  };
}

InitializedReducer appWideBranch(const ChildReducers& c) {
  const InitializedReducer a1 = c.errorReport.optional().pullback(
      &Initialized::errorReport, cases::path<"errorReport", InitializedAction>(), sameEnvironment);
  const InitializedReducer a2 = c.versionRetirement.optional().pullback(
      &Initialized::versionRetirement, cases::path<"versionRetirement", InitializedAction>(), sameEnvironment);
  using ConfigPair = services::RemoteConfigPair;
  // The id leaves as a raw value inside the attributes and is wrapped in AppInstanceId again on
  // the way back. The whole remoteConfig is replaced, including the client and feature flags that
  // other branches also write.
  const InitializedReducer a3 = c.remoteConfig.pullback(
      WritableKeyPath<Initialized, ConfigPair>(
          [](const Initialized& s) {
            return ConfigPair{s.remoteConfig, services::RemoteConfigAttributes(s.appInstanceId.rawValue)};
          },
          [](Initialized& s, ConfigPair pair) {
            s.remoteConfig = std::move(pair.one);
            s.appInstanceId = AppInstanceId(std::move(pair.two.appInstanceId));
          }),
      cases::path<"remoteConfig", InitializedAction>(), remoteConfigLocalEnvironment);
  using PosturePair = Tuple2<posture::HalvexState, AppInstanceId>;
  const InitializedReducer a4 = c.halvex.pullback(
      WritableKeyPath<Initialized, PosturePair>([](const Initialized& s) { return PosturePair{s.halvex, s.appInstanceId}; },
                                                [](Initialized& s, PosturePair pair) {
                                                  s.halvex = std::move(pair.one);
                                                  s.appInstanceId = std::move(pair.two);
                                                }),
      cases::path<"halvex_v2", InitializedAction>(), sameEnvironment);
  const InitializedReducer a5 = trackingBinding(c, cases::path<"remoteConfigTracking", InitializedAction>());
  // Read flat, the order is a1 to a5 and then the app-level reducer. That one needs no pullback
  // because it already works on the whole Initialized state, and it comes last so it sees what the
  // others did.
  return combine(combine(a1, combine(a2, combine(a3, a4))), combine(a5, c.appLevel));
}

}  // namespace

// Gathers the real reducers for the tree. The list is matched to the fields of ChildReducers by
// position, so a new field needs its entry at the same place here.
ChildReducers ChildReducers::live() {
  const std::string sdkKey = shared::configValue(shared::ConfigKey::XCCONFIG_OPTIMIZELY_SDK_KEY);
  return ChildReducers{
      services::errorReportReducer(),
      services::versionRetirementReducer(),
      profiles::add::codeReducer(),
      profiles::camera::cameraReducer(),
      profiles::add::addProfileReducer(),
      ui::settings::makeSettingsFeatureReducer(posture::halvexReducer()),
      profiles::card::cardReducer(),
      profiles::home::setUpPopoverReducer(),
      profiles::home::homeReducer(),
      profiles::registration::registerProfileReducer(),
      credentials::url::urlHandlerReducer(),
      credentials::url::authenticationReducer(),
      // The SDK key and the download interval are fixed when the tree is built.
      services::combinedRemoteConfigReducer(services::RemoteConfigSdkKey(sdkKey), services::DownloadInterval(2 * 60.0)),
      posture::halvexReducer(),
      services::remoteConfigTrackingReducer(),
      appLevelReducer(),
      initializingReducer(),
      initialStateReducer(),
      ui::settings::SettingsFeatureEnvironment{shell::LegacyEnvironment::live(), shell::LegacyEnvironment::live()},
  };
}

// All five branches work on the same Initialized state. Add-profile and settings precede home,
// whose reducer takes the whole HomeState, and the app-wide branch closes the list, so the
// app-level reducer is the last of all.
InitializedReducer makeInitializedReducer(const ChildReducers& c) {
  return combine(addProfileBranch(c),
                 combine(settingsBranch(c), combine(homeBranch(c), combine(urlHandlerBranch(c), appWideBranch(c)))));
}

RootReducer makeAppReducer(const ChildReducers& c) {
  // R1: start-up actions run on `initializing`, which is written back whatever the root was.
  const RootReducer r1 = c.initializing.optional().pullback(
      WritableKeyPath<AppState, std::optional<AppState>>(
          [](const AppState&) { return std::optional<AppState>(cases::make<"initializing", AppState>()); },
          [](AppState& s, std::optional<AppState> value) {
            // An empty value or any case other than `initializing` is discarded, so this reducer
            // cannot move the root into the running case by itself.
            if (value && cases::is<"initializing">(*value)) s = std::move(*value);
          }),
      cases::path<"initializing", AppAction>(), sameEnvironment);
  // R2: the running app, only while the root is running.
  const RootReducer r2 = makeInitializedReducer(c).pullback(cases::path<"onInitialized", AppState>(),
                                                            cases::path<"onInitialized", AppAction>(), sameEnvironment);
  // The initial-state reducer is used unscoped, on the whole root state, after the other two.
  // Logging wraps the finished combination, and shell::Current() is looked up at each call, so
  // messages go to whichever environment is current at that moment.
  return combine(r1, combine(r2, c.initialState)).logActions([](const std::string& text) {
    return shell::Current().logging.logInfo(shell::LogCategory::other, text);
  });
}

const RootReducer& appReducer() {
  // A function-local static is built once, on the first call, even if several threads arrive
  // together. The SDK key and the live settings environments are therefore read at that moment and
  // kept for the rest of the run.
  static const RootReducer reducer = makeAppReducer(ChildReducers::live());
  return reducer;
}

// Only actions emitted by effects are moved to the main thread; the state change itself happens on
// the calling thread. The id passed in must belong to the thread that serves the main queue, or
// the check below compares against the wrong thread.
RootReducer deliveringOnMainThread(RootReducer reducer, std::thread::id mainThread) {
  return RootReducer([reducer, mainThread](AppState& state, const AppAction& action,
                                           const shell::LegacyEnvironment& environment) {
    // The reducer runs at once, but the effect it returns starts only when the wrapping effect is
    // run. The closures hold copies of the effect and callback, because actions may arrive after
    // this call has returned.
    architecture::Effect<AppAction> effect = reducer.reduce(state, action, environment);
    return architecture::Effect<AppAction>(
        [effect, mainThread](const architecture::Effect<AppAction>::Callback& callback) {
          effect.run([callback, mainThread](AppAction next) {
            // On the main thread the action is delivered directly, without a trip through the
            // queue. It can therefore overtake a queued one: if a worker emits A and the main
            // thread then emits B before the queue drains, B arrives first.
            if (std::this_thread::get_id() == mainThread) {
              callback(std::move(next));
            } else {
              platform::dispatch::mainQueue()->post([callback, next = std::move(next)] { callback(next); });
            }
          });
        });
  });
}

}  // namespace app::root
