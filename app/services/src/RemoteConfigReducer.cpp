#include "app/services/RemoteConfigReducer.h"

namespace app::services {

const RemoteConfigReducer& remoteConfigReducer() {
  static const RemoteConfigReducer reducer(
      [](RemoteConfigPair&, const RemoteConfigAction& action, const RemoteConfigLocalEnvironment&) {
        if (std::holds_alternative<architecture::Case<"start">>(action)) {
          return architecture::Effect<RemoteConfigAction>::value(RemoteConfigAction::flagsReady(FeatureMap{}));
        }
        return architecture::Effect<RemoteConfigAction>::none();
      });
  return reducer;
}

RemoteConfigClientLifecycleReducer remoteConfigClientLifecycleReducer(RemoteConfigSdkKey, DownloadInterval) {
  return RemoteConfigClientLifecycleReducer(
      [](std::optional<RemoteConfigClient>&, const RemoteConfigClientLifecycleAction&, const RemoteConfigLocalEnvironment&) {
        return architecture::Effect<RemoteConfigClientLifecycleAction>::none();
      });
}

}  // namespace app::services
