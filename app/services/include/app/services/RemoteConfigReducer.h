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

// The remote-configuration reducer, built once on first use. Until the feature-flag client comes
// with remote configuration it only answers `start` with `flagsReady` of an empty map, at once,
// so that the app's launch goes on; every other action changes nothing.
const RemoteConfigReducer& remoteConfigReducer();

// The client's lifecycle for the key and download interval. For now it changes nothing and
// returns Effect.none.
RemoteConfigClientLifecycleReducer remoteConfigClientLifecycleReducer(RemoteConfigSdkKey sdkKey,
                                                                      DownloadInterval downloadInterval);

}  // namespace app::services
