/*
 * Hands the event of a tracking action to the environment's track call along with both state
 * values, and leaves the state itself unchanged.
 */
#include "app/services/RemoteConfigTrackingReducer.h"

namespace app::services {

const RemoteConfigTrackingReducer& remoteConfigTrackingReducer() {
  static const RemoteConfigTrackingReducer reducer(
      [](RemoteConfigTrackingState& state, const RemoteConfigTrackingAction& action,
         const RemoteConfigEnvironment& environment) -> architecture::Effect<RemoteConfigTrackingAction> {
        // Without a first value the event is dropped, not kept for later.
        if (!state.one) return architecture::Effect<RemoteConfigTrackingAction>::none();
        const RemoteConfigEvent event = std::get<0>(action).value;
        return environment.track(*state.one, state.two, event).map<RemoteConfigTrackingAction>();
      });
  return reducer;
}

}  // namespace app::services
