// corvane-agent: the background program that sign-in pages reach through its local web server or
// the URL scheme. It hands each URL to the app and answers the page with the app's result.
//
//   corvane-agent                    runs the agent (exits at once when one already runs)
//   corvane-agent --handle-url URL   hands a scheme URL to the running agent, or becomes the agent

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "agent/AgentBus.h"
#include "agent/AgentReducer.h"
#include "agent/Environment.h"
#include "agent/System.h"
#include "platform/dispatch/QtMainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/http/Http.h"
#include "shared/Config.h"
#include "shared/dbus/BusContract.h"

namespace {

using namespace agent;
using shared::ConfigKey;
using shared::configValue;

// Owns the one store and turns the platform's callbacks into actions.
class AppDelegate final : public EventTarget {
 public:
  AppDelegate() : store_(makeAgentStore()) {
    store_.send(AgentAction::onInit(this, Selector{"handleEvent:with:"}, Selector{"handleURLResponseEvent:"}));
  }
  std::string targetName() const override { return "AppDelegate"; }
  void handleEvent(const EventDescriptor& event) override { store_.send(AgentAction::handleEvent(event)); }
  void handleURLResponseEvent(const std::optional<UserInfo>& userInfo) override {
    store_.send(AgentAction::handleURLResponseFromNotification(HandleURLResponseNotification::parse(userInfo)));
  }
  void applicationWillTerminate() { store_.send(AgentAction::server(ServerLifecycleAction::stop())); }

 private:
  AgentStore store_;
};

// How long the stop waits for the app to answer the ends it was told of.
constexpr std::chrono::milliseconds endsBound{2000};

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  (void)::write(signalPipe[1], &byte, 1);
}

void logLine(const std::string& message) { Current().log(AgentBundleID(configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT)), message).run([](Never) {}); }

int runAgent(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  // The agent sends only crash reports, and only to a configured service: then libcurl's global
  // set-up happens here, on the main thread before any other starts, as the library asks. Other
  // runs never load it.
  if (!configValue(ConfigKey::XCCONFIG_SENTRY_DSN_MACOS).empty()) platform::http::initialize();
  const int status = runAgent(argc, argv);
  // No task may run under the exit handlers, which tear down what tasks use (the TLS library's
  // state among them), whichever way the agent ends: an upload in flight stops, and the global
  // queue's tasks run out and its threads are joined, two seconds at most. Should one still run
  // then, the agent ends at once, its log written out, without its exit handlers.
  platform::http::stopSending();
  if (!platform::dispatch::endGlobalQueue(std::chrono::steady_clock::now() + endsBound)) {
    logLine("A task was still running at the stop: the agent ends without waiting for it.");
    finishLog();
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}

namespace {

int runAgent(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  auto mainQueue = platform::dispatch::QtMainQueue::create();
  platform::dispatch::setMainQueue(mainQueue);
  setCurrent(LegacyEnvironment::live());

  std::optional<std::string> schemeURL;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--handle-url") schemeURL = argv[i + 1];
  }

  const std::string agentName = configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT);
  const auto self = shared::dbus::selfExecutable();

  // A scheme URL goes to the agent that runs already, when it is this same program.
  if (schemeURL) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
      auto forwarded = shared::dbus::callChecked(bus, shared::dbus::qs(agentName), shared::dbus::Peer{{self}},
                                                 shared::dbus::method::handleSchemeURL, {QString::fromStdString(*schemeURL)});
      if (forwarded) return 0;
    }
  }

  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe);
  struct sigaction action{};
  action.sa_handler = onSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  // The port opens first (the delegate's start is synchronous), while the session bus is reached:
  // connections that come meanwhile wait in the listening socket's queue and are read once the
  // loop runs. Should another agent serve this session, this one leaves again without having
  // answered anything.
  AppDelegate delegate;

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "corvane-agent: no session bus\n");
    return 1;
  }
  // The app first: it calls with every answer, and a caller is compared with the list in order.
  shared::dbus::Peer callers;
  if (auto app = installedApp(self)) callers.executables.push_back(*app);
  callers.executables.push_back(self);
  if (auto exported = AgentBus::shared().exportObject(bus, agentName, callers); !exported) {
    std::fprintf(stderr, "corvane-agent: %s\n", exported.error().message.c_str());
    return 1;
  }
  if (auto claimed = shared::dbus::claimName(bus, shared::dbus::qs(agentName)); !claimed) {
    // Another agent serves this session; it keeps its port.
    logLine("Another agent serves this session: this one leaves.");
    std::fprintf(stderr, "corvane-agent: %s\n", claimed.error().message.c_str());
    return 0;
  }
  // File housekeeping comes after the port is open, so a page never waits on the disk.
  mainQueue->post([self] {
    if (auto registered = registerSchemeHandler(dataHome(), configHome(), self, configValue(ConfigKey::XCCONFIG_URL_SCHEME));
        !registered) {
      logLine("Could not register the URL scheme: " + registered.error());
    }
  });
  // The agent ends the one way, whatever ends it: the server stops (waiting pages are told, and
  // the app hears of each), the stop is logged, and the loop returns once the app has answered
  // those ends, or after `endsBound` when it does not. A second end meanwhile returns at once.
  bool ending = false;
  const auto terminate = [&] {
    if (ending) {
      QCoreApplication::quit();
      return;
    }
    ending = true;
    delegate.applicationWillTerminate();
    QTimer::singleShot(endsBound, &application, [] { QCoreApplication::quit(); });
    whenTheAppHasHeardOfEveryEnd([] { QCoreApplication::quit(); });
  };
  QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char byte = 0;
    (void)::read(signalPipe[0], &byte, 1);
    terminate();
  });
  // The agent belongs to its session: once the session's bus has gone, no app can reach it and no
  // answer can come, and an agent left running would keep its port from the next session's.
  if (!shared::dbus::whenDisconnected(bus, &application, [&] {
        logLine("The session bus has ended: the agent ends.");
        terminate();
      })) {
    logLine("Cannot watch the session bus connection: the agent will not notice its end.");
  }
  if (schemeURL) {
    mainQueue->post([&delegate, url = *schemeURL] {
      delegate.handleEvent(EventDescriptor{std::variant<std::string, std::int64_t>(url)});
    });
  }
  const int status = QCoreApplication::exec();
  finishLog();
  AgentBus::shared().reset();
  platform::dispatch::setMainQueue(nullptr);
  return status;
}

}  // namespace
