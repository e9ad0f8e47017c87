/*
 * Carries the app from launch to its running state. The first reducer works only through effects:
 * it reads the stored instance id, or generates and saves one, and ends by emitting the
 * initializing side's onInitialized with the id. The second reducer answers that action by
 * replacing the whole state and announcing the running app.
 */
#include "app/root/StartUp.h"

#include <memory>

#include "Cases.h"

namespace app::root {

namespace {

using architecture::Effect;
using Initializing = AppAction::Initializing;
using shell::Current;
using shell::DefaultsKey;
using shell::LogCategory;

// An effect that emits one initializing action, used to pass straight on to the next step.
template <architecture::CaseName Name, class... Args>
Effect<Initializing> just(Args&&... args) {
  return Effect<Initializing>::value(cases::make<Name, Initializing>(std::forward<Args>(args)...));
}

}  // namespace

// The braces value-initialize the remaining fields. The updater is held by shared pointer, so
// copies of the state refer to the same one.
AppState::Initialized initialRunningState(AppInstanceId appInstanceId) {
  AppState::Initialized state{};
  state.appInstanceId = std::move(appInstanceId);
  state.autoUpdater = std::make_shared<services::AutoUpdater>();
  return state;
}

const InitializingReducer& initializingReducer() {
  static const InitializingReducer reducer(
      [](AppState&, const Initializing& action, const shell::LegacyEnvironment&) -> Effect<Initializing> {
        if (cases::is<"initialize">(action)) {
          // A missing id is not an error here: it travels on as an empty optional, and the next
          // step branches on it.
          return Current().defaults.getString(DefaultsKey::appInstanceId).map([](std::optional<std::string> stored) {
            std::optional<AppInstanceId> id;
            if (stored) id = AppInstanceId(std::move(*stored));
            return cases::make<"appInstanceIdFetched", Initializing>(std::move(id));
          });
        }
        if (const auto* fetched = cases::get<"appInstanceIdFetched">(action)) {
          // The payload is itself an optional behind a pointer, hence the double dereference.
          if (*fetched) return just<"appInstanceId">(**fetched);
          return Effect<Initializing>::merge(
              Current().logging.logDefault(LogCategory::other, "No App Instance Id found. Generating a new one.")
                  .map<Initializing>(),
              Current().generateUUID.map([](std::string uuid) {
                return cases::make<"appInstanceIdGenerated", Initializing>(AppInstanceId(std::move(uuid)));
              }));
        }
        if (const auto* generated = cases::get<"appInstanceIdGenerated">(action)) {
          // The save is merged with the next step rather than chained before it, so start-up does
          // not wait for the id to be written.
          return Effect<Initializing>::merge(
              Current().logging.logDefault(LogCategory::other, "App Instance Id generated: " + generated->rawValue)
                  .map<Initializing>(),
              Effect<Initializing>::merge(
                  Current().defaults.setString(DefaultsKey::appInstanceId, generated->rawValue).map<Initializing>(),
                  just<"appInstanceId">(*generated)));
        }
        if (const auto* id = cases::get<"appInstanceId">(action)) return just<"onInitialized">(*id);
        // The initializing onInitialized lands here without an effect; initialStateReducer is the
        // one that acts on it.
        return Effect<Initializing>::none();
      });
  return reducer;
}

const RootReducer& initialStateReducer() {
  static const RootReducer reducer([](AppState& state, const AppAction& action,
                                      const shell::LegacyEnvironment&) -> Effect<AppAction> {
    // Two cases share the name onInitialized: the one inside initializing carries the id, while
    // the outer one wraps actions of the running app. Only the inner one may replace the state.
    const auto* initializing = cases::get<"initializing">(action);
    if (initializing == nullptr) return Effect<AppAction>::none();
    const auto* id = cases::get<"onInitialized">(*initializing);
    if (id == nullptr) return Effect<AppAction>::none();
    // The state is switched before the follow-up action is emitted, so that action meets a running
    // state. The id belongs to the action and survives the assignment.
    state = cases::make<"onInitialized", AppState>(initialRunningState(*id));
    return Effect<AppAction>::value(
        cases::make<"onInitialized", AppAction>(cases::make<"onInitialized", AppAction::Initialized>()));
  });
  return reducer;
}

}  // namespace app::root
