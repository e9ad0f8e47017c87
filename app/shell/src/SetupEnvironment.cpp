/*
 * Builds the live set-up operations: starting analytics, starting crash reporting, tracking an
 * event and logging. Each of the first three is an effect whose work happens only when it is run,
 * and each reports through the log of the environment that the setup function returns at that
 * moment. Event properties take two routes: converted to analytics values for sending, and turned
 * into JSON text for the log line. Crash events pass through a hook that adds a freshly read
 * device posture before they are sent.
 */
#include <fmt/format.h>

#include "app/shell/CrashReportHook.h"
#include "app/shell/DefaultsEnvironment.h"
#include "app/shell/LoggingEnvironment.h"
#include "app/shell/SetupEnvironment.h"
#include "platform/foundation/InfoDictionary.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Uuid.h"
#include "shared/Config.h"

namespace app::shell {

using architecture::Effect;
using architecture::Never;
using shared::ConfigKey;
using shared::configValue;

namespace {

// Log effects have the output type Never, so this handler exists only to satisfy run.
void ignoreOutput(Never) {}

// Converts one value, or gives nullopt when it holds raw bytes, at whatever depth. A failure
// passes upwards through lists and dictionaries, so {"a": 1, "b": [bytes]} fails as a whole rather
// than losing only "b". It and analyticsProperties call each other for nested dictionaries.
std::optional<platform::analytics::Value> analyticsValue(const halvex::LooseValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<platform::analytics::Value> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, halvex::Data>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, halvex::URL>) {
          return platform::analytics::Value(platform::analytics::URL{v.absoluteString});
        } else if constexpr (std::is_same_v<T, halvex::LooseList>) {
          platform::analytics::List list;
          for (const auto& item : v) {
            auto converted = analyticsValue(item);
            if (!converted) return std::nullopt;
            list.push_back(std::move(*converted));
          }
          return platform::analytics::Value(std::move(list));
        } else if constexpr (std::is_same_v<T, halvex::LooseDictionary>) {
          auto converted = analyticsProperties(v);
          if (!converted) return std::nullopt;
          return platform::analytics::Value(std::move(*converted));
        } else {
          return platform::analytics::Value(v);
        }
      },
      value.storage());
}

// The analytics service's batch URL: our own Info key, empty (nothing is sent) when absent.
std::string analyticsURL() {
  const auto* value = platform::foundation::InfoDictionary::find(shared::kAnalyticsURLInfoKey);
  // An entry that is not a string counts as absent, since get_if then yields null.
  const auto* text = value ? std::get_if<std::string>(value) : nullptr;
  return text ? *text : std::string();
}

// Both outbox directories, for analytics and for crash reports, are derived from this one folder
// name.
std::string catalog() { return configValue(ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS); }

}  // namespace

// Adds the posture's top-level entries to the event's extras. A missing reader, a failed read and
// a posture that is not an object all leave the event as it came, so trouble with the posture
// never holds back a crash report.
platform::crashreport::Event addHalvexExtra(platform::crashreport::Event event, const PostureReader& readPosture) {
  // Starts out as an error, so that having no reader and a failed read take the same path below.
  std::expected<nlohmann::json, halvex::HalvexError> posture =
      std::unexpected(halvex::HalvexError::description("no posture reader"));
  if (readPosture) posture = readPosture();
  if (posture && posture->is_object()) {
    // emplace keeps an entry the event already has: the caller's extras win.
    for (const auto& [key, value] : posture->items()) event.extras.emplace(key, value);
  }
  return event;
}

// The returned closure reads the app instance id and the posture anew on each call, so a report
// carries the state at the time of the event, not at start-up.
PostureReader livePostureReader(halvex::LogHook postureLog) {
  return [postureLog = std::move(postureLog)]() {
    std::string appInstanceId = appInstanceIdAnswer(platform::foundation::UserDefaults::standard()).value();
    return halvex::Halvex::halvexAsDictionary(appInstanceId, configValue(ConfigKey::XCCONFIG_APP_VERSION), postureLog);
  };
}

// All or nothing: one value that cannot be converted makes the whole result nullopt. An empty
// input gives an empty set, which is not the same as nullopt.
std::optional<platform::analytics::Properties> analyticsProperties(const Properties& properties) {
  platform::analytics::Properties out;
  for (const auto& [key, value] : properties) {
    auto converted = analyticsValue(value);
    if (!converted) return std::nullopt;
    out.emplace(key, std::move(*converted));
  }
  return out;
}

// The setup function is called only inside the effects and their callbacks, never while this
// function builds them, so it may return the very environment being built here.
SetupEnvironment SetupEnvironment::live(std::function<SetupEnvironment()> setup, halvex::LogHook postureLog) {
  const std::span<const architecture::Argument> none;
  auto initializeAnalytics = Effect<Never>::named(none, "initializeAnalytics(_:run:)", [setup](const auto&) {
    platform::analytics::Settings settings;
    settings.token = configValue(ConfigKey::XCCONFIG_MIXPANEL_TOKEN);
    settings.url = analyticsURL();
    settings.flushInterval = std::chrono::seconds(60);
    // A new random name each time the effect runs, so nothing can rely on finding an instance
    // again by name.
    settings.instanceName = platform::foundation::Uuid::random().uuidString();
    settings.optOutTrackingByDefault = false;
    settings.outboxDirectory = platform::analytics::analyticsDirectory(catalog());
    // The analytics library reports its own trouble through this hook, so its messages are logged
    // as errors.
    settings.log = [setup](std::string_view message) {
      setup().log(LogType::error, LogCategory::analytics, std::string(message), __FILE__, "SetupEnvironment", __LINE__)
          .run(ignoreOutput);
    };
    auto instance = platform::analytics::initialize(std::move(settings));

    std::map<std::string, std::string> superProperties{
        {"environment", configValue(ConfigKey::XCCONFIG_CHANNEL_NAME)},
        {"version", configValue(ConfigKey::XCCONFIG_APP_VERSION)},
        {"platform", "mac"},
        {"os_version", shared::osVersionString()},
    };
    // The log text needs loosely typed properties, while registration takes the plain string map,
    // hence the conversion for this line only.
    setup()
        .log(LogType::standard, LogCategory::analytics,
             "Initialized Mixpanel with super properties: " + jsonText(Properties(superProperties.begin(), superProperties.end())),
             __FILE__, "SetupEnvironment", __LINE__)
        .run(ignoreOutput);
    // Comes after initialize, since the properties are set on the instance it returned.
    instance->registerSuperProperties(services::mixpanelProperties(superProperties));
  });

  auto initializeSentry = [setup, postureLog](const Properties& postureDictionary) {
    return Effect<Never>::named({postureDictionary}, "initializeSentry(_:run:)", [setup, postureLog](const auto&) {
      platform::crashreport::Options options;
      options.dsn = configValue(ConfigKey::XCCONFIG_SENTRY_DSN_MACOS);
      options.autoSessionTracking = true;
      options.release = configValue(ConfigKey::XCCONFIG_APP_FULL_VERSION);
      options.environment = configValue(ConfigKey::XCCONFIG_CHANNEL_NAME);
      options.maxBreadcrumbs = 1000;
      options.outboxDirectory = platform::crashreport::reportsDirectory(catalog());
      // Runs for each event about to be sent. The optional it returns always holds an event, so
      // the hook adds data but never drops a report.
      options.beforeSend = [readPosture = livePostureReader(postureLog)](platform::crashreport::Event event) {
        return std::optional(addHalvexExtra(std::move(event), readPosture));
      };
      options.log = [setup](platform::crashreport::Level level, std::string_view message) {
        // Only error and fatal are logged as errors; every other level, warnings included, goes to
        // the standard log.
        LogType type = level == platform::crashreport::Level::error || level == platform::crashreport::Level::fatal
                           ? LogType::error
                           : LogType::standard;
        setup().log(type, LogCategory::other, std::string(message), __FILE__, "SetupEnvironment", __LINE__)
            .run(ignoreOutput);
      };
      platform::crashreport::start(std::move(options));
    });
  };

  auto trackAnalytics = [setup](const services::Analytics::Event& event,
                                       const std::optional<Properties>& properties) {
    // Event and properties are captured by value, because the effect may run after the caller's
    // references are gone.
    return Effect<Never>::named({event, properties}, "trackAnalytics(_:run:)", [setup, event, properties](const auto&) {
      auto instance = platform::analytics::mainInstance();
      // Nothing to track into before the first instance exists.
      if (!instance) return;
      std::string name(event.name());
      std::optional<platform::analytics::Properties> converted;
      // Stays empty both when no properties were given and when they cannot be converted; the
      // event is tracked either way. The log line below prints the original properties, so it can
      // show more than was sent.
      if (properties) converted = analyticsProperties(*properties);
      instance->track(name, converted);
      setup()
          .log(LogType::standard, LogCategory::analytics,
               fmt::format("Tracking key: {}, with additional properties: {}", name,
                           properties ? jsonText(*properties) : std::string("nil")),
               __FILE__, "SetupEnvironment", __LINE__)
          .run(ignoreOutput);
    });
  };

  // The order must match the fields of SetupEnvironment, as this is positional initialization. The
  // last one is the log operation that the effects above reach through setup().
  return SetupEnvironment{std::move(initializeAnalytics), std::move(initializeSentry), std::move(trackAnalytics),
                          logOperation(LogOutputs::live())};
}

}  // namespace app::shell
