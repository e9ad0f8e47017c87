#pragma once

// Reports a tap on an error toast's report button to the feature-flag service: the reducer of
// `RemoteConfigTrackingAction` that several features attach, each along its own case, and the
// environment function that hands it the dependency record's remote-configuration member.

#include <optional>

#include "app/root/AppInstanceId.h"
#include "app/services/RemoteConfig.h"
#include "app/services/RemoteConfigEnvironment.h"
#include "app/services/RemoteConfigTracking.h"
#include "architecture/Reducer.h"
#include "architecture/Tuple.h"

namespace app::services {

// The client while it runs, and the identifier the event is tracked for.
using RemoteConfigTrackingState = architecture::Tuple2<std::optional<RemoteConfigClient>, root::AppInstanceId>;

using RemoteConfigTrackingReducer =
    architecture::Reducer<RemoteConfigTrackingState, RemoteConfigTrackingAction, RemoteConfigEnvironment>;

// Without a client the event is dropped (Effect.none); with one, the environment's `track`
// effect for the client, the identifier and the event, mapped into the action type. The state
// never changes. Built once on first use.
const RemoteConfigTrackingReducer& remoteConfigTrackingReducer();

// The environment function of its bindings: a copy of the record's `remoteConfig` member.
template <class Record>
RemoteConfigEnvironment remoteConfigTrackingEnvironment(const Record& record) {
  return record.remoteConfig;
}

}  // namespace app::services
