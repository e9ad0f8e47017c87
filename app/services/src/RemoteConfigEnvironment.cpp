#include "app/services/RemoteConfigEnvironment.h"

namespace app::services {

RemoteConfigEnvironment RemoteConfigEnvironment::fake() {
  using architecture::Effect;
  return RemoteConfigEnvironment{
      [](const RemoteConfigSdkKey&, const DownloadInterval&) {
        return std::function<Effect<RemoteConfigClient>(architecture::Unit)>(
            [](architecture::Unit) { return Effect<RemoteConfigClient>::none(); });
      },
      [](const RemoteConfigClient&) { return Effect<architecture::Never>::none(); },
      Effect<Result<std::filesystem::path>>::none(),
      [](const std::filesystem::path&) { return Effect<Result<DataFile>>::none(); },
      [](const std::filesystem::path&, const DataFile&) { return Effect<Result<void>>::none(); },
      [](const RemoteConfigClient&) { return Effect<RemoteConfigUpdateEvent>::none(); },
      [](const RemoteConfigClient&, const DataFile&) { return Effect<RemoteConfigStartEvent>::none(); },
      [](const RemoteConfigClient&, const RemoteConfigResourceTimeout&) { return Effect<RemoteConfigStartEvent>::none(); },
      [](const RemoteConfigClient&, const RemoteConfigAttributes&) { return Effect<FeatureMap>::none(); },
      [](const RemoteConfigClient&, const root::AppInstanceId&, RemoteConfigEvent) {
        return Effect<architecture::Never>::none();
      },
  };
}

}  // namespace app::services
