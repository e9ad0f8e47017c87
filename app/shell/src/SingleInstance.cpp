#include "app/shell/SingleInstance.h"

#include <QApplication>
#include <QDBusServiceWatcher>
#include <QGuiApplication>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/credentials/url/AwaitedAnswers.h"
#include "app/credentials/url/HandleURLRequestNotification.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/AppEnvironment.h"
#include "app/shell/Application.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/shell/RootBinding.h"
#include "app/shell/URLRequestCenter.h"
#include "app/ui/ImageLoader.h"
#include "shared/ui/Appearance.h"
#include "platform/dispatch/QtMainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/http/Http.h"
#include "platform/log/LogQueue.h"
#include "platform/nexal/LocalNexal.h"
#include "shared/Config.h"

namespace app::shell {

namespace dbus = shared::dbus;
using credentials::url::HandleURLRequestNotification;

namespace {

// Whether the caller's program is one of the agent's.
bool isAgent(const std::optional<std::filesystem::path>& caller, const dbus::Peer& agent) {
  return caller && std::find(agent.executables.begin(), agent.executables.end(), *caller) != agent.executables.end();
}

shared::FlowType trustedFlowType(shared::FlowType claimed, const std::optional<std::filesystem::path>& caller,
                                 const dbus::Peer& agent) {
  if (claimed != shared::FlowType::localhost) return claimed;
  return isAgent(caller, agent) ? claimed : shared::FlowType::unknown;
}

}  // namespace

std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>> SingleInstance::start(
    Options options, const std::optional<shared::CommandLineArgument>& argument) {
  const QString name = QString::fromStdString(options.bundleIdentifier);
  if (!options.bus.isConnected()) return {Outcome::alone, nullptr};

  auto claimed = dbus::claimName(options.bus, name);
  if (claimed) {
    const std::string object = options.bundleIdentifier;
    std::vector<dbus::BusService::Method> methods{
        {std::string(dbus::method::reopen), "",
         [reopen = options.reopen](const QVariantList&) -> std::expected<void, dbus::BusService::Failure> {
           if (reopen) reopen();
           return {};
         }},
        {std::string(dbus::method::handleURLRequest), "a{sv}", nullptr,
         [object, agent = options.agent](const QVariantList& arguments, const dbus::BusService::Caller& caller)
             -> std::expected<void, dbus::BusService::Failure> {
           const auto info = dbus::asUserInfo(arguments.value(0));
           if (!info) return std::unexpected(dbus::BusService::Failure{std::string(dbus::invalidArgsError), "not a dictionary"});
           auto request = HandleURLRequestNotification::read(*info);
           if (!request) {
             return std::unexpected(dbus::BusService::Failure{std::string(dbus::invalidArgsError), request.error().message});
           }
           // `localhost` is the agent's word for a request from its local web server, which the
           // flags may trust; from anyone else it is only a claim.
           request->flowType = trustedFlowType(request->flowType, caller.executable, agent);
           // Its page waits on the agent's connection: should that connection go before the app
           // answers, nobody is left to receive the answer.
           const bool awaited = request->flowType == shared::FlowType::localhost && request->url;
           if (awaited) credentials::url::awaitAnswer(caller.uniqueName, *request->url);
           if (!URLRequestCenter::shared().post(object, *request)) {
             if (awaited) credentials::url::forgetAwaitedAnswer(*request->url);
             return std::unexpected(
                 dbus::BusService::Failure{std::string(dbus::notReadyError), "the app does not take URL requests yet"});
           }
           return {};
         }},
        {std::string(dbus::method::urlRequestEnded), "a{sv}", nullptr,
         [object, agent = options.agent](const QVariantList& arguments, const dbus::BusService::Caller& caller)
             -> std::expected<void, dbus::BusService::Failure> {
           // Only the agent waits pages for the app's answers, so only the agent says one has
           // stopped waiting.
           if (!isAgent(caller.executable, agent)) {
             return std::unexpected(dbus::BusService::Failure{std::string(dbus::accessDeniedError), "only the agent may end a request"});
           }
           const auto info = dbus::asUserInfo(arguments.value(0));
           if (!info) return std::unexpected(dbus::BusService::Failure{std::string(dbus::invalidArgsError), "not a dictionary"});
           const auto url = dbus::readText(*info, dbus::key::url);
           if (!url) return std::unexpected(dbus::BusService::Failure{std::string(dbus::invalidArgsError), url.error().message});
           if (!*url) return std::unexpected(dbus::BusService::Failure{std::string(dbus::invalidArgsError), "no urlKey"});
           credentials::url::forgetAwaitedAnswer(**url);
           if (!URLRequestCenter::shared().postEnded(object, **url)) {
             return std::unexpected(
                 dbus::BusService::Failure{std::string(dbus::notReadyError), "the app does not take URL requests yet"});
           }
           return {};
         }},
    };
    // Watched before any request can arrive: when a connection of the agent goes (a stop, a
    // crash, a kill), the pages it still held for the app wait no more, and their requests end.
    // A newer owner of the name keeps its own.
    std::unique_ptr<QDBusServiceWatcher> agentWatcher;
    if (!options.agentName.empty()) {
      agentWatcher = std::make_unique<QDBusServiceWatcher>(QString::fromStdString(options.agentName), options.bus,
                                                           QDBusServiceWatcher::WatchForOwnerChange);
      QObject::connect(agentWatcher.get(), &QDBusServiceWatcher::serviceOwnerChanged,
                       [object](const QString&, const QString& oldOwner, const QString&) {
                         if (oldOwner.isEmpty()) return;
                         for (const auto& url : credentials::url::takeAwaitedAnswers(oldOwner.toStdString())) {
                           URLRequestCenter::shared().postEnded(object, url);
                         }
                       });
    }
    auto service = std::make_unique<dbus::BusService>(options.bus, name, options.callers, std::move(methods),
                                                      options.logError);
    if (auto exported = service->exportObject(); !exported && options.logError) {
      options.logError("Cannot serve the app's bus object: " + exported.error().message);
    }
    return {Outcome::first,
            std::unique_ptr<SingleInstance>(new SingleInstance(std::move(service), std::move(agentWatcher)))};
  }
  if (claimed.error().kind != dbus::BusError::Kind::nameTaken) {
    if (options.logError) options.logError("Cannot own the app's bus name: " + claimed.error().message);
    return {Outcome::alone, nullptr};
  }

  // Another instance runs. Nothing goes to it unless it is this program.
  auto owner = dbus::checkOwner(options.bus, name, options.instances);
  if (!owner) {
    if (options.logError) options.logError("Not handing over to the running instance: " + owner.error().message);
    return {Outcome::refused, nullptr};
  }
  if (argument && argument->isHidden()) return {Outcome::forwarded, nullptr};
  std::expected<QDBusMessage, dbus::BusError> sent;
  if (const auto* url = argument ? argument->urlPayload() : nullptr) {
    // A start from the command line is not the agent, whatever flow type it was given.
    const HandleURLRequestNotification request{std::get<0>(*url),
                                               trustedFlowType(std::get<1>(*url), std::nullopt, {})};
    sent = dbus::call(options.bus, *owner, name, dbus::method::handleURLRequest, {QVariant::fromValue(request.userInfo())});
  } else {
    sent = dbus::call(options.bus, *owner, name, dbus::method::reopen, {});
  }
  if (!sent && options.logError) options.logError("The running instance did not take the request: " + sent.error().message);
  return {Outcome::forwarded, nullptr};
}

namespace {

void logError(const std::string& line) {
  Current().logging.logError(LogCategory::other, line).run([](architecture::Never) {});
}

// How long the app waits at its end for the work still running (a core call, an HTTP request, a
// task of the global queue) to end.
constexpr std::chrono::seconds kEndBound{2};

// Ends the work still running before the program's exit handlers run: they tear down what that
// work uses (the TLS library's state, the log's queues), so no thread of ours may run under them.
// Sending stops (a request in flight ends within a second), the credential core's workers are
// joined and the global queue's tasks run out and its threads are joined, all within kEndBound.
// Should a task still run then, the queued log lines are written out and the process ends at
// once with `status`, without its exit handlers.
void endWorkInFlight(int status) {
  const auto deadline = std::chrono::steady_clock::now() + kEndBound;
  platform::http::stopSending();
  const bool coreEnded = platform::nexal::LocalNexal::shutdownAll(deadline);
  const bool queueEnded = platform::dispatch::endGlobalQueue(deadline);
  if (coreEnded && queueEnded) return;
  logError(std::string("Work was still running ") + std::to_string(kEndBound.count()) + " s after the quit (" +
           (coreEnded ? "a task of the global queue" : "a call of the credential core") +
           "): the app ends without waiting for it.");
  platform::log::finishQueuedSinks();
  std::fflush(nullptr);
  ::_exit(status);
}

int runUntilQuit(int argc, char** argv, std::function<RootBinding()> makeBinding);

}  // namespace

int runApplication(int argc, char** argv, std::function<RootBinding()> makeBinding) {
  const int status = runUntilQuit(argc, argv, std::move(makeBinding));
  endWorkInFlight(status);
  return status;
}

namespace {

int runUntilQuit(int argc, char** argv, std::function<RootBinding()> makeBinding) {
  // Every argument is wanted, also the ones QApplication takes for itself.
  const std::vector<std::string> arguments(argv, argv + argc);
  QApplication application(argc, argv);
  // Closing the main window leaves the app running with its status item.
  QApplication::setQuitOnLastWindowClosed(false);
  platform::dispatch::ScopedMainQueue mainQueue(platform::dispatch::QtMainQueue::create());
  // Profile logos in the list, on the card and in the status-item toast come through this loader.
  app::ui::installImageLoader();
  // A switch of the desktop between light and dark reaches the views that keep colours of their own.
  shared::ui::followApplicationAppearance();

  const auto self = dbus::selfExecutable();
  SingleInstance::Options options{
      QDBusConnection::sessionBus(),
      shared::configValue(shared::ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS),
      dbus::Peer{{installedAgentExecutable(self), self}},
      dbus::Peer{{self}},
      [] {
        if (auto* delegate = applicationDelegate()) delegate->applicationShouldHandleReopen(true);
      },
      logError,
      dbus::Peer{{installedAgentExecutable(self)}},
      shared::configValue(shared::ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT),
  };
  auto [outcome, instance] = SingleInstance::start(options, shared::CommandLineArgument::parse(arguments));
  switch (outcome) {
    case SingleInstance::Outcome::forwarded: return 0;
    case SingleInstance::Outcome::refused: return 1;
    case SingleInstance::Outcome::alone:
      logError("No session bus: running alone; the agent cannot hand over sign-in requests");
      break;
    case SingleInstance::Outcome::first:
      // The app belongs to its session: once the session's bus has gone, no agent can reach it,
      // and it quits as it does from its menu rather than live on unreachable.
      if (!dbus::whenDisconnected(options.bus, &application, [] {
            Current().logging.logDefault(LogCategory::other, "The session bus has ended: the app quits.")
                .run([](architecture::Never) {});
            Current().quit.run([](architecture::Never) {});
          })) {
        logError("Cannot watch the session bus connection: the app will not notice its end");
      }
      break;
  }

  // libcurl's global set-up, once, on this thread: before the delegate starts any work that may
  // send (the retirement check, flags, logos, reports), as the library asks.
  platform::http::initialize();

  const auto delegate = AppDelegate::make(makeBinding(), arguments);
  const std::weak_ptr<AppDelegate> weak = delegate;
  auto active = std::make_shared<bool>(false);
  QObject::connect(&application, &QGuiApplication::applicationStateChanged, [weak, active](Qt::ApplicationState state) {
    const auto self = weak.lock();
    if (!self) return;
    const bool nowActive = state == Qt::ApplicationActive;
    if (nowActive == *active) return;
    *active = nowActive;
    if (nowActive) {
      self->applicationDidBecomeActive();
    } else {
      self->applicationWillResignActive();
    }
  });
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [weak] {
    if (const auto self = weak.lock()) self->applicationWillTerminate();
  });

  delegate->applicationWillFinishLaunching();
  platform::dispatch::mainQueue()->post([weak] {
    if (const auto self = weak.lock()) self->applicationDidFinishLaunching();
  });
  QApplication::exec();
  // Requests in flight end now, so that nothing the app's parts take down on the way waits for one.
  platform::http::stopSending();
  return 0;
}

}  // namespace

}  // namespace app::shell
