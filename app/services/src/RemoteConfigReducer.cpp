/*
 * Turns remote-config actions into changes of the shared state and into effects whose results come
 * back as further actions. An available client sets off two chains: one finds the data file's
 * location, loads the file and starts the client with it, or without it when either step fails;
 * the other listens for server updates. Both can lead to flag maps, which flagsReady and
 * flagsUpdated store in the config before rebuilding the merged features. The combined reducer
 * adds the lifecycle reducer that creates and destroys the client, and the two meet in the
 * optional client held in the state.
 */
#include "app/services/RemoteConfigReducer.h"

#include <string>
#include <tuple>
#include <utility>

#include "app/shell/LegacyEnvironment.h"
#include "architecture/ValueText.h"

namespace app::services {

namespace {

using Action = RemoteConfigAction;
using Effect = architecture::Effect<Action>;
using shell::LogCategory;

Effect logDefault(const RemoteConfigLocalEnvironment& environment, const std::string& text) {
  return environment.logDefault(LogCategory::remoteConfig, text).map<Action>();
}

Effect logError(const RemoteConfigLocalEnvironment& environment, const std::string& text) {
  return environment.logError(LogCategory::remoteConfig, text).map<Action>();
}

// Both ways of starting pass through here, so the client travels with its start event and
// reduceStart needs no lookup in the state. The tag is part of the action's type and has to match
// the branch in reduce letter for letter.
Effect clientStarted(architecture::Effect<RemoteConfigStartEvent> start, const RemoteConfigClient& client) {
  return std::move(start).map<Action>([client](RemoteConfigStartEvent event) {
    return Action::make<"clientStared">(std::tuple{client, std::move(event)});
  });
}

Effect startWithoutDataFile(const RemoteConfigState& state, const RemoteConfigClient& client,
                            const RemoteConfigLocalEnvironment& environment) {
  return clientStarted(environment.startWithoutDataFile(client, state.resourceTimeout), client);
}

// The data file rides along with the map so that flagsUpdated can save the very file these flags
// came from. The lambda is not mutable, so the file is copied into the action and the lambda stays
// usable for another result.
Effect enabledFeaturesAsUpdate(const RemoteConfigClient& client, const RemoteConfigAttributes& attributes,
                               DataFile dataFile, const RemoteConfigLocalEnvironment& environment) {
  return environment.getEnabledFeatures(client, attributes).map<Action>([dataFile = std::move(dataFile)](FeatureMap map) {
    return Action::make<"flagsUpdated">(std::tuple{dataFile, std::move(map)});
  });
}

std::string rendering(const Features& features) { return architecture::describe(features); }

// Only an available client matters here; creating and destroying it is the work of the lifecycle
// reducer joined in combinedRemoteConfigReducer.
Effect reduceLifecycle(const RemoteConfigClientLifecycleAction& action, const RemoteConfigLocalEnvironment& environment) {
  const auto* available = std::get_if<RemoteConfigClientLifecycleAction::AvailableCase>(
      &static_cast<const RemoteConfigClientLifecycleAction::Base&>(action));
  if (!available) return Effect::none();
  // A copy, because the lambdas below can run after this call has returned, when the action that
  // `available` points into may be gone.
  const RemoteConfigClient client = available->value;
  Effect location = environment.dataFileURL.map<Action>([client](std::expected<std::filesystem::path, shared::RuntimeError> url) {
    return Action::make<"dataFileURL">(std::tuple{client, std::move(url)});
  });
  Effect updates = environment.startListeningForUpdates(client).map<Action>([client](RemoteConfigUpdateEvent event) {
    return Action::make<"serverUpdate">(std::tuple{client, std::move(event)});
  });
  // Neither effect needs the other's result: listening goes on even when the location turns out to
  // be an error.
  return Effect::merge(std::move(location), std::move(updates));
}

// A start that fetched a data file goes on to flagsUpdated, which also saves the file. A plain
// start goes to flagsReady, as there is no new file to save.
Effect reduceStart(const RemoteConfigAttributes& attributes, const RemoteConfigClient& client,
                   const RemoteConfigStartEvent& event, const RemoteConfigLocalEnvironment& environment) {
  if (const auto* dataFile = std::get_if<RC<"dataFile", DataFile>>(&event)) {
    return Effect::merge(logDefault(environment, "Client started successfully after fetching data file"),
                         enabledFeaturesAsUpdate(client, attributes, dataFile->value, environment));
  }
  if (std::holds_alternative<RC<"started">>(event)) {
    return Effect::merge(logDefault(environment, "Client started successfully"),
                         environment.getEnabledFeatures(client, attributes).map<Action>([](FeatureMap map) {
                           return Action::flagsReady(std::move(map));
                         }));
  }
  // std::get throws for a different alternative, so a new kind of start event needs its own branch
  // above. The empty map completes the first report without flags; maps that were already set stay
  // as they are.
  const auto& error = std::get<RC<"error", shared::RuntimeError>>(event).value;
  return Effect::merge(logError(environment, error.localizedDescription()), Effect::value(Action::flagsReady({})));
}

// Updates reach the config only through flagsUpdated, so they change the latest flags and leave
// the session flags alone. The notification id is logged and not kept.
Effect reduceUpdate(const RemoteConfigAttributes& attributes, const RemoteConfigClient& client,
                    const RemoteConfigUpdateEvent& event, const RemoteConfigLocalEnvironment& environment) {
  if (const auto* id = std::get_if<RC<"notificationId", std::int64_t>>(&event)) {
    return logDefault(environment, "Listener added with notification Id: " + std::to_string(id->value));
  }
  if (const auto* dataFile = std::get_if<RC<"dataFile", DataFile>>(&event)) {
    return enabledFeaturesAsUpdate(client, attributes, dataFile->value, environment);
  }
  return logError(environment, std::get<RC<"error", shared::RuntimeError>>(event).value.localizedDescription());
}

// The first half of the pair is the state to change; the second is only read. The branch is picked
// at compile time from the type of the action's alternative.
Effect reduce(RemoteConfigPair& pair, const Action& action, const RemoteConfigLocalEnvironment& environment) {
  RemoteConfigState& state = pair.one;
  const RemoteConfigAttributes& attributes = pair.two;
  RemoteConfig& config = state.config;
  return std::visit(
      [&](const auto& which) -> Effect {
        using Which = std::remove_cvref_t<decltype(which)>;
        if constexpr (std::is_same_v<Which, Action::ClientLifecycle>) {
          return reduceLifecycle(which.value, environment);
        } else if constexpr (std::is_same_v<Which, RC<"clientStared", std::tuple<RemoteConfigClient, RemoteConfigStartEvent>>>) {
          return reduceStart(attributes, std::get<0>(which.value), std::get<1>(which.value), environment);
        } else if constexpr (std::is_same_v<Which, RC<"dataFileURL", std::tuple<RemoteConfigClient,
                                                                                std::expected<std::filesystem::path, shared::RuntimeError>>>>) {
          const auto& [client, result] = which.value;
          if (result) {
            // Kept for the later "save" action, which has no other source for the path.
            state.dataFileURL = *result;
            return environment.loadDataFile(*result).template map<Action>(
                [client](std::expected<DataFile, shared::RuntimeError> loaded) {
                  return Action::make<"dataFileLoaded">(std::tuple{client, std::move(loaded)});
                });
          }
          // dataFileURL is not set on this path. If no earlier run set it, a file downloaded by
          // the start below reaches "save" and ends in its error log.
          return Effect::merge(logError(environment, result.error().localizedDescription()),
                               Effect::merge(Effect::value(Action::flagsReady({})),
                                             startWithoutDataFile(state, client, environment)));
        } else if constexpr (std::is_same_v<Which, RC<"dataFileLoaded", std::tuple<RemoteConfigClient,
                                                                                   std::expected<DataFile, shared::RuntimeError>>>>) {
          const auto& [client, result] = which.value;
          // With a loaded file no flags are reported yet; they follow from the start event.
          // Without one, an empty report goes out at once and does not wait for the download.
          if (result) return clientStarted(environment.startWithDataFile(client, *result), client);
          // A missing or unreadable file only means the client downloads one; nothing to log.
          return Effect::merge(startWithoutDataFile(state, client, environment), Effect::value(Action::flagsReady({})));
        } else if constexpr (std::is_same_v<Which, RC<"serverUpdate", std::tuple<RemoteConfigClient, RemoteConfigUpdateEvent>>>) {
          return reduceUpdate(attributes, std::get<0>(which.value), std::get<1>(which.value), environment);
        } else if constexpr (std::is_same_v<Which, RC<"dataFileSaved", std::expected<void, shared::RuntimeError>>>) {
          if (which.value) return logDefault(environment, "Data file saved");
          return logError(environment, which.value.error().localizedDescription());
        } else if constexpr (std::is_same_v<Which, RC<"save", DataFile>>) {
          if (!state.dataFileURL) return logError(environment, "Failed to unwrap dataFileURL");
          // The outcome returns as dataFileSaved, which only logs it, so a failed save leaves the
          // flags in force.
          return environment.saveDataFile(*state.dataFileURL, which.value).template map<Action>(
              [](std::expected<void, shared::RuntimeError> saved) { return Action::make<"dataFileSaved">(std::move(saved)); });
        } else if constexpr (std::is_same_v<Which, RC<"flagsReady", FeatureMap>>) {
          // Only the first report of a run sets each map; a later one rebuilds the same flags.
          if (!config.sessionUpdated) {
            config.sessionFeatures.rawValue = which.value;
            config.sessionUpdated = true;
          }
          if (!config.latestUpdated) {
            config.latestFeatures.rawValue = which.value;
            config.latestUpdated = true;
          }
          config.features = buildFeatures(config.sessionFeatures.rawValue, config.latestFeatures.rawValue);
          // Both log lines show the merged features, not the two separate maps.
          const std::string text = rendering(config.features);
          return Effect::merge(logDefault(environment, "Session flags ready: " + text),
                               logDefault(environment, "Latest flags updated: " + text));
        } else if constexpr (std::is_same_v<Which, RC<"flagsUpdated", std::tuple<DataFile, FeatureMap>>>) {
          const auto& [dataFile, map] = which.value;
          // Unlike flagsReady, this replaces the latest map every time. Marking it as updated
          // keeps a later flagsReady from overwriting it.
          config.latestFeatures.rawValue = map;
          config.latestUpdated = true;
          // Copied before the rebuild, since flagsUpdatedAndProcessed carries the features from
          // before and after the change.
          Features old = config.features;
          config.features = buildFeatures(config.sessionFeatures.rawValue, config.latestFeatures.rawValue);
          return Effect::merge(
              logDefault(environment, "Latest flags updated: " + rendering(config.features)),
              Effect::merge(Effect::value(Action::make<"save">(dataFile)),
                            Effect::value(Action::make<"flagsUpdatedAndProcessed">(std::tuple{std::move(old), config.features}))));
        } else if constexpr (std::is_same_v<Which, RC<"start">>) {
          // Start and stop are only passed on as lifecycle actions; the state's client is not
          // touched here.
          return Effect::value(Action::ClientLifecycle{RemoteConfigClientLifecycleAction::start(architecture::Unit{})});
        } else if constexpr (std::is_same_v<Which, RC<"stop">>) {
          return Effect::value(Action::ClientLifecycle{RemoteConfigClientLifecycleAction::stop()});
        } else {
          // Actions without a branch change nothing, among them flagsUpdatedAndProcessed, which
          // this reducer sends itself.
          return Effect::none();
        }
      },
      static_cast<const Action::variant&>(action));
}

}  // namespace

// Built on the first call and shared afterwards, so the reference stays usable until the program's
// statics are destroyed.
const RemoteConfigReducer& remoteConfigReducer() {
  static const RemoteConfigReducer reducer(reduce);
  return reducer;
}

// The key and the interval, unlike the operations, are fixed when the reducer is built and serve
// every later start.
RemoteConfigClientLifecycleReducer remoteConfigClientLifecycleReducer(RemoteConfigSdkKey sdkKey,
                                                                      DownloadInterval downloadInterval) {
  // The client's operations are read from Current() each time they run, so a record put in place
  // for a test serves them.
  return RemoteConfigClientLifecycleReducer::lifecycle(
      [sdkKey = std::move(sdkKey), downloadInterval](architecture::Unit start) {
        return shell::Current().remoteConfig.createClient(sdkKey, downloadInterval)(start);
      },
      [](RemoteConfigClient client) { return shell::Current().remoteConfig.destroyClient(client); });
}

// The pullback lets a reducer that knows only an optional client work on the pair. Its getter and
// setter must name the same field, or the lifecycle would read one client and store another.
RemoteConfigReducer combinedRemoteConfigReducer(RemoteConfigSdkKey sdkKey, DownloadInterval downloadInterval) {
  return RemoteConfigReducer::combine(
      {remoteConfigReducer(),
       remoteConfigClientLifecycleReducer(std::move(sdkKey), downloadInterval)
           .pullback(architecture::WritableKeyPath<RemoteConfigPair, std::optional<RemoteConfigClient>>(
                         [](const RemoteConfigPair& pair) { return pair.one.client; },
                         [](RemoteConfigPair& pair, std::optional<RemoteConfigClient> client) {
                           pair.one.client = std::move(client);
                         }),
                     RemoteConfigAction::clientLifecyclePath(),
                     [](const RemoteConfigLocalEnvironment& environment) { return environment; })});
}

}  // namespace app::services
