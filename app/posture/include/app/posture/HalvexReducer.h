#pragma once

#include "app/posture/Halvex.h"
#include "app/root/AppInstanceId.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"
#include "architecture/Tuple.h"

namespace app::posture {

// The posture record with the app instance identifier it is built for.
using HalvexPair = architecture::Tuple2<HalvexState, root::AppInstanceId>;
using HalvexReducer = architecture::Reducer<HalvexPair, HalvexAction, shell::LegacyEnvironment>;

// The posture feature's reducer, built once on first use; it reaches its dependencies through
// Current(). For now it changes nothing and returns Effect.none: the collection steps come with
// the posture feature.
const HalvexReducer& halvexReducer();

}  // namespace app::posture
