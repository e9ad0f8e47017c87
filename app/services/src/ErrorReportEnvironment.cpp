/*
 * Turns a feedback form or an automatic error report into a crash report event and hands it to the
 * capture service. The live record wraps its services in two closures. Calling one only builds an
 * effect, and the event is put together when that effect runs on the global queue. Failure to keep
 * an event ends in one log line and is not passed back to the caller, because the effects have no
 * output. The fake record sends nothing and can note automatic reports in a recorder.
 */
#include "app/services/ErrorReportEnvironment.h"

#include <utility>

#include "architecture/Scheduler.h"
#include "platform/foundation/InfoDictionary.h"
#include "platform/foundation/Utf8.h"
#include "platform/log/Log.h"
#include "platform/log/LogQueue.h"
#include "shared/Config.h"

namespace app::services {

namespace {

using architecture::Effect;
using architecture::Never;
using architecture::Scheduler;
namespace crash = platform::crashreport;

std::string utf8(std::string_view text) { return platform::foundation::toValidUtf8(text); }

// Common start of both kinds of event. The level is info even when the report carries an error,
// and both texts pass through utf8() because they can hold typed or foreign bytes.
crash::Event baseEvent(std::string environment, std::string message) {
  crash::Event event;
  event.level = crash::Level::info;
  event.environment = utf8(environment);
  event.message = utf8(message);
  return event;
}

// Hands the event over; when it was not kept, one error line that names neither the reporter nor
// the report's texts.
void deliver(const ErrorReportEnvironment::LiveServices& services, crash::Event event, std::string_view kind) {
  if (services.capture(std::move(event))) return;
  // logError may be unset, and then the failure goes unmentioned. With the kind "a feedback
  // report" the line reads "Failed to keep a feedback report for sending".
  if (services.logError) services.logError(std::string("Failed to keep ") + std::string(kind) + " for sending");
}

// The work runs on the global queue; nothing is delivered back, but the effect is still received
// on the main queue, as every environment operation that leaves the main thread is.
Effect<Never> offMain(Effect<Never> effect) {
  return effect.observe(Scheduler::global(), Scheduler::When::immediately())
      .receive(Scheduler::main(), Scheduler::When::immediately());
}

// A text value of the Info dictionary; empty when absent or not a text (never stops the program).
std::string infoText(shared::ConfigKey key) {
  const auto* value = platform::foundation::InfoDictionary::find(shared::rawValue(key));
  const auto* text = value ? std::get_if<std::string>(value) : nullptr;
  return text ? *text : std::string();
}

}  // namespace

crash::Event feedbackEvent(const ErrorReportState::UserInfo& info, const std::optional<shared::RuntimeError>& error,
                           std::string environment) {
  std::string message = "User Feedback: ";
  // An error takes the place of the comments in the headline: with an error described as "Timed
  // out" it reads "User Feedback: Timed out", and the typed comments are then found only in the
  // "message" extra. Without an error they appear in both.
  message += error ? error->localizedDescription() : info.comments.value_or("");
  crash::Event event = baseEvent(std::move(environment), std::move(message));
  // An absent field is sent as an empty text, so the three extras are present in every feedback
  // event.
  event.extras["name"] = utf8(info.name.value_or(""));
  event.extras["email"] = utf8(info.email.value_or(""));
  event.extras["message"] = utf8(info.comments.value_or(""));
  return event;
}

crash::Event autoReportEvent(const shared::RuntimeError& error, const AutoReportExtra& extra, std::string environment) {
  crash::Event event = baseEvent(std::move(environment), "Auto submitted: " + error.localizedDescription());
  // Keys are converted as well as values. Two keys that become equal through the conversion share
  // one entry, and the later one wins.
  for (const auto& [key, value] : extra) event.extras[utf8(key)] = utf8(value);
  return event;
}

ErrorReportEnvironment::LiveServices ErrorReportEnvironment::LiveServices::live() {
  return LiveServices{
      .capture = [](crash::Event event) { return crash::capture(std::move(event)); },
      .channel = [] { return infoText(shared::ConfigKey::XCCONFIG_CHANNEL_NAME); },
      .logError =
          [](const std::string& line) {
            // Both names are looked up anew for each failure line, so nothing is read from the
            // Info dictionary for logging while reports are kept.
            const std::string catalog = infoText(shared::ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS);
            platform::log::Entry entry;
            entry.type = platform::log::LogType::error;
            entry.subsystem = infoText(shared::ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS);
            entry.category = "other";
            entry.line = line;
            entry.codeFunction = "ErrorReportEnvironment";
            // Through the app log's queue, in line with every other line of the app.
            platform::log::queuedSystemSink(catalog.empty() ? std::string("Corvane") : catalog)->write(entry);
          },
  };
}

const ErrorReportEnvironment& ErrorReportEnvironment::live() {
  // Built on the first call and kept for the life of the process; the language makes this first
  // initialisation thread safe.
  static const ErrorReportEnvironment record = live(LiveServices::live());
  return record;
}

ErrorReportEnvironment ErrorReportEnvironment::live(LiveServices services) {
  // Both closures hold this one constant copy, so the services outlive this call and any effect
  // still waiting to run. The variable does not get in the way of shared::RuntimeError below,
  // because name lookup before :: ignores variables.
  auto shared = std::make_shared<const LiveServices>(std::move(services));
  return ErrorReportEnvironment{
      .submit =
          [shared](const ErrorReportState::UserInfo& info, const std::optional<shared::RuntimeError>& error) {
            // The work runs after the caller has returned, so it captures copies of info and
            // error, not the references. The channel is also read at that time, on the global
            // queue.
            return offMain(Effect<Never>::named({info, error}, "submit(_:error:)", [shared, info, error](const auto&) {
              deliver(*shared, feedbackEvent(info, error, shared->channel()), "a feedback report");
            }));
          },
      .submitAutoReport =
          [shared](const shared::RuntimeError& error, const AutoReportExtra& extra) {
            return offMain(
                Effect<Never>::named({error, extra}, "submitAutoReport(_:extra:)", [shared, error, extra](const auto&) {
                  deliver(*shared, autoReportEvent(error, extra, shared->channel()), "an automatic report");
                }));
          },
  };
}

// There is no queue change here, so an automatic report is recorded on the thread that runs the
// effect. The recorder may be null, in which case the report is dropped.
ErrorReportEnvironment ErrorReportEnvironment::fake(std::shared_ptr<AutoReportRecorder> recorder) {
  return ErrorReportEnvironment{
      .submit =
          [](const ErrorReportState::UserInfo& info, const std::optional<shared::RuntimeError>& error) {
            return Effect<Never>::named({info, error}, "submit(_:error:)", [](const auto&) {});
          },
      .submitAutoReport =
          [recorder](const shared::RuntimeError& error, const AutoReportExtra& extra) {
            return Effect<Never>::named({error, extra}, "submitAutoReport(_:extra:)", [recorder, error, extra](const auto&) {
              if (recorder) recorder->record({error, extra});
            });
          },
  };
}

}  // namespace app::services
