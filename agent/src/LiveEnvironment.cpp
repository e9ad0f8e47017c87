// The live operations of the agent: the app's processes through /proc and signals, the app itself
// through unicast calls on the session bus (each to a checked owner), logging into the shared log
// sink, and the crash client.

#include <signal.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <chrono>
#include <span>
#include <thread>

#include "agent/AgentBus.h"
#include "agent/AgentReducer.h"
#include "agent/Environment.h"
#include "agent/HttpServer.h"
#include "agent/System.h"
#include "architecture/Scheduler.h"
#include "platform/crashreport/CrashReport.h"
#include "platform/log/Log.h"
#include "shared/Config.h"
#include "shared/Process.h"
#include "shared/dbus/BusContract.h"

namespace agent {
namespace {

using architecture::Scheduler;
using shared::ConfigKey;
using shared::configValue;

// How long an app started by the agent has to begin serving URL requests: as long as the page
// waits for its answer. A start that takes long (a loaded machine) is no reason to drop the
// request before the page's own time-out.
std::chrono::steady_clock::duration launchWindow() {
  static const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(readRequestTimeout().seconds);
  return window;
}
constexpr auto launchRetryPause = std::chrono::milliseconds(100);

std::optional<std::filesystem::path> app() { return installedApp(shared::dbus::selfExecutable()); }

shared::dbus::Peer appPeer() {
  shared::dbus::Peer peer;
  if (auto path = app()) peer.executables.push_back(*path);
  return peer;
}

void writeLog(const std::string& subsystem, const std::string& message, platform::log::LogType type) {
  platform::log::Entry entry;
  entry.type = type;
  entry.subsystem = subsystem;
  entry.category = "agent";
  entry.line = message;
  platform::log::systemSink(configValue(ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS), "agent.log")->write(entry);
}

void logError(const std::string& message) {
  writeLog(configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT), message, platform::log::LogType::error);
}

// The app's processes, the owner of its bus name first. With `fresh`, from a full scan of the
// process table; otherwise the processes found before, checked again (see AppProcesses). It asks
// the bus and reads /proc, so it runs off the main thread.
std::vector<RunningApplication> appProcesses(bool fresh) {
  static AppProcesses remembered;
  const auto path = app();
  if (!path) return {};
  const std::string bundle = configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS);
  std::optional<unsigned> owner;
  if (auto* bus = QDBusConnection::sessionBus().interface()) {
    const QDBusReply<uint> pid = bus->servicePid(shared::dbus::qs(bundle));
    if (pid.isValid()) owner = pid.value();
  }
  const std::string name = configValue(ConfigKey::XCCONFIG_PRODUCT_NAME_MACOS);
  return fresh ? runningApplications(*path, bundle, owner, name) : remembered.find(*path, bundle, owner, name);
}

// Hands one URL to the app: a unicast call to the checked owner of the app's name.
std::expected<void, shared::dbus::BusError> callApp(const std::string& url, shared::FlowType flow) {
  const std::string bundle = configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS);
  auto reply = shared::dbus::callChecked(
      QDBusConnection::sessionBus(), shared::dbus::qs(bundle), appPeer(), shared::dbus::method::handleURLRequest,
      {shared::dbus::userInfo({{shared::dbus::key::url, url}, {shared::dbus::key::flowType, shared::rawValue(flow)}})});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Hands one URL to the app, and again after a pause while `again` holds for the failure, for as
// long as the page waits.
template <class Again>
std::expected<void, shared::dbus::BusError> handToApp(const std::string& url, shared::FlowType flow, Again again) {
  const auto deadline = std::chrono::steady_clock::now() + launchWindow();
  while (true) {
    auto handed = callApp(url, flow);
    if (handed || !again(handed.error()) || std::chrono::steady_clock::now() >= deadline) return handed;
    std::this_thread::sleep_for(launchRetryPause);
  }
}

// The app owns its name but is still starting: it takes URL requests shortly.
bool appStarting(const shared::dbus::BusError& error) { return error.message.starts_with(shared::dbus::notReadyError); }

}  // namespace

const ServerEnvironment& ServerEnvironment::live() {
  static const ServerEnvironment environment = makeServerEnvironment([] {
    HttpWebServer::Options options;
    // The agent's own time-out answers first; the worker's limit only guards against a store that
    // never runs.
    options.answerLimit = std::chrono::duration_cast<std::chrono::milliseconds>(readRequestTimeout().seconds) +
                          std::chrono::seconds(5);
    return std::make_shared<HttpWebServer>(options);
  });
  return environment;
}

const LegacyEnvironment& LegacyEnvironment::live() {
  static const LegacyEnvironment environment = [] {
    const std::span<const architecture::Argument> none;
    return LegacyEnvironment{
        Effect<bool>::named(none, "tellAppToContinueHack(_:run:)",
                            [](const Effect<bool>::Callback& callback) {
                              // The app's own processes, found by their executable, not by name.
                              for (const auto& process : appProcesses(/*fresh=*/true)) {
                                ::kill(static_cast<pid_t>(process.processIdentifier), SIGCONT);
                              }
                              callback(true);
                            })
            .receive(Scheduler::main(), Scheduler::When::after(3.0)),
        Effect<std::vector<RunningApplication>>::named(
            none, "getRunningApplications(_:run:)",
            [](const Effect<std::vector<RunningApplication>>::Callback& callback) {
              Scheduler::global().perform(Scheduler::When::immediately(),
                                          [callback] { callback(appProcesses(/*fresh=*/false)); });
            })
            .receive(Scheduler::main(), Scheduler::When::immediately()),
        [](const std::string& url, shared::FlowType flow) {
          return Effect<Never>::named({url, flow}, "postURL(_:run:)", [url, flow](const auto&) {
            // The call waits for the app's reply, so it runs off the main thread. An app that is
            // still starting is asked again until it takes the request.
            Scheduler::global().perform(Scheduler::When::immediately(), [url, flow] {
              if (auto posted = handToApp(url, flow, appStarting); !posted) {
                logError("Could not hand the URL to the app: " + posted.error().message);
              }
            });
          });
        },
        [](const std::string& bundleIdentifier) {
          return Effect<std::optional<URL>>::named(
              {bundleIdentifier}, "urlForApplication(_:run:)", [](const Effect<std::optional<URL>>::Callback& callback) {
                const auto path = app();
                callback(path ? std::optional<URL>(fileURL(*path)) : std::nullopt);
              });
        },
        [](const URL& application, const shared::CommandLineArgument& argument) {
          using Output = std::expected<void, Error>;
          return Effect<Output>::named(
                     {application, argument}, "openApplication(_:run:)",
                     [application, argument](const Effect<Output>::Callback& callback) {
                       Scheduler::global().perform(Scheduler::When::immediately(), [application, argument, callback] {
                         const auto path = pathOfFileURL(application);
                         if (!path) {
                           callback(Output(std::unexpected(Error::description("Not an application file URL."))));
                           return;
                         }
                         // The URL never goes on the app's command line, where every user could
                         // read it: the app starts hidden and is handed the URL over the bus.
                         shared::launchProcess(path->string(), shared::CommandLineArgument::hidden().arguments());
                         const auto* payload = argument.urlPayload();
                         if (payload == nullptr) {
                           callback(Output());
                           return;
                         }
                         // Until the started app owns its name and takes the request.
                         auto handed = handToApp(std::get<0>(*payload), std::get<1>(*payload),
                                                 [](const shared::dbus::BusError&) { return true; });
                         callback(handed ? Output() : Output(std::unexpected(Error::description(handed.error().message))));
                       });
                     })
              .receive(Scheduler::main(), Scheduler::When::immediately());
        },
        [](const AgentBundleID& agent, const std::string& message) {
          return Effect<Never>::named({agent, message}, "log(_:run:)", [agent, message](const auto&) {
            writeLog(agent.rawValue, message, platform::log::LogType::standard);
          });
        },
        Effect<Never>::named(none, "initializeSentry(_:run:)",
                             [](const auto&) {
                               const std::string dsn = configValue(ConfigKey::XCCONFIG_SENTRY_DSN_MACOS);
                               if (dsn.empty()) return;  // no service configured: the client stays off
                               platform::crashreport::Options options;
                               options.dsn = dsn;
                               options.autoSessionTracking = false;
                               options.release = configValue(ConfigKey::XCCONFIG_APP_FULL_VERSION);
                               options.environment = configValue(ConfigKey::XCCONFIG_CHANNEL_NAME);
                               options.outboxDirectory = platform::crashreport::reportsDirectory(
                                   configValue(ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS));
                               const std::string agent =
                                   configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT);
                               options.beforeSend = [agent](platform::crashreport::Event event) {
                                 event.extras = {{"bundleIdentifier", agent}};
                                 return std::optional(std::move(event));
                               };
                               platform::crashreport::start(std::move(options));
                             }),
        [](EventTarget* target, const Selector& selector) {
          return Effect<Never>::named({target, selector}, "observeURLSchemeEvents(_:run:)",
                                      [target](const auto&) { AgentBus::shared().setSchemeTarget(target); });
        },
        [](EventTarget* target, const Selector& selector) {
          return Effect<Never>::named({target, selector}, "observeHandleURLResponse(_:run:)",
                                      [target](const auto&) { AgentBus::shared().setResponseTarget(target); });
        },
        ServerEnvironment::live()};
  }();
  return environment;
}

}  // namespace agent
