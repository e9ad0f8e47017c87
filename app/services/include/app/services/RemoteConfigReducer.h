#pragma once

#include <optional>

#include "app/services/RemoteConfig.h"
#include "app/services/RemoteConfigEnvironment.h"
#include "app/shell/LoggingEnvironment.h"
#include "architecture/Reducer.h"
#include "architecture/Tuple.h"

namespace app::services {

// The operations the remote-configuration reducer uses: seven of the client's, then its two
// log levels.
struct RemoteConfigLocalEnvironment {
  using Log = shell::LoggingEnvironment::LevelOperation;

  decltype(RemoteConfigEnvironment::dataFileURL) dataFileURL;
  decltype(RemoteConfigEnvironment::loadDataFile) loadDataFile;
  decltype(RemoteConfigEnvironment::saveDataFile) saveDataFile;
  decltype(RemoteConfigEnvironment::startListeningForUpdates) startListeningForUpdates;
  decltype(RemoteConfigEnvironment::startWithDataFile) startWithDataFile;
  decltype(RemoteConfigEnvironment::startWithoutDataFile) startWithoutDataFile;
  decltype(RemoteConfigEnvironment::getEnabledFeatures) getEnabledFeatures;
  Log logDefault;
  Log logError;
};

// The feature's state with the targeting attributes its queries carry.
using RemoteConfigPair = architecture::Tuple2<RemoteConfigState, RemoteConfigAttributes>;
using RemoteConfigReducer = architecture::Reducer<RemoteConfigPair, RemoteConfigAction, RemoteConfigLocalEnvironment>;
using RemoteConfigClientLifecycleReducer =
    architecture::Reducer<std::optional<RemoteConfigClient>, RemoteConfigClientLifecycleAction, RemoteConfigLocalEnvironment>;

// The remote-configuration reducer, built once on first use: it finds and loads the saved data
// file, starts the client from it or lets the client download one within the state's time-out,
// listens for changed data files, turns enabled features into `Features`, announces
// `flagsReady` (always, with the empty map when nothing could be read), and saves every new
// data file. The session map is set by the first `flagsReady` of a run and never changes after;
// a second `flagsReady` changes no map. Failures are only logged, in the `remoteConfig`
// category. The attributes half of the state is read, never written.
const RemoteConfigReducer& remoteConfigReducer();

// The client's lifecycle for the key and download interval: `start` creates a new client with
// Current()'s `remoteConfig.createClient` (every start, also while one is held), `available`
// stores it, `stop` takes a held client out and runs `destroyClient` on it.
RemoteConfigClientLifecycleReducer remoteConfigClientLifecycleReducer(RemoteConfigSdkKey sdkKey,
                                                                      DownloadInterval downloadInterval);

// The feature as the app wires it: the remote-configuration reducer first, then the client
// lifecycle along the state's `client` and the `remoteConfigClientLifecycle` case, so for every
// action the first one's effect runs before the lifecycle's.
RemoteConfigReducer combinedRemoteConfigReducer(RemoteConfigSdkKey sdkKey, DownloadInterval downloadInterval);

}  // namespace app::services
