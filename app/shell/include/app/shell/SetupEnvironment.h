#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/services/Analytics.h"
#include "app/shell/LogCategory.h"
#include "app/shell/Properties.h"
#include "architecture/Effect.h"
#include "architecture/Never.h"
#include "halvex/Halvex.h"
#include "platform/log/Log.h"

namespace app::shell {

using platform::log::LogType;

// The app's side of the crash reporter and the analytics service, and the log-line writer.
struct SetupEnvironment {
  // Makes a new analytics instance (a fresh UUID as its name) and registers the super
  // properties on it.
  architecture::Effect<architecture::Never> initializeAnalytics;
  // Starts the crash reporter. The posture dictionary only labels the effect.
  std::function<architecture::Effect<architecture::Never>(const Properties& postureDictionary)> initializeSentry;
  // Tracks one event on the main analytics instance, with its properties when all of them are
  // of a kind the service takes (else with none), and logs what it tracked.
  std::function<architecture::Effect<architecture::Never>(const services::Analytics::Event& event,
                                                          const std::optional<Properties>& properties)>
      trackAnalytics;
  // Writes one log line, "[file:function:line] message", to the log and as a breadcrumb to the
  // crash reporter.
  std::function<architecture::Effect<architecture::Never>(LogType type, LogCategory category,
                                                          const std::string& message, const std::string& file,
                                                          const std::string& function, std::int64_t line)>
      log;

  // The live record. `setup` finds the record in use when an operation runs (the app's
  // dependency record, or a recording one in tests): the level operations and the set-up
  // operations log through it, so a line takes the writer that is current then. `postureLog` is
  // the posture library's log sink inside the crash reporter's before-send hook.
  static SetupEnvironment live(std::function<SetupEnvironment()> setup, halvex::LogHook postureLog);
};

// How the record in use is found when an operation runs.
using SetupLookup = std::function<SetupEnvironment()>;

}  // namespace app::shell

// A log type prints as its number (0 default, 1 info, 2 debug, 16 error, 17 fault).
template <>
struct architecture::ValueText<platform::log::LogType> {
  static void write(TextWriter& out, platform::log::LogType type) {
    out.raw(std::to_string(static_cast<unsigned>(type)));
  }
};
