// One sign-in request and its answer over a private bus, the way the agent and the app exchange
// them (the agent's call, the caller check, the URL handler and sign-in flow over the fake core,
// the owner check of the agent's name, the unicast answer), beside the plainest exchange the bus
// allows: one blocking QtDBus call to an object that echoes its argument. Both sides live in this
// process, on two connections to a bus daemon the program starts for itself.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QProcess>
#include <QThread>

#include <memory>
#include <optional>
#include <string>

#include "../app/credentials/url/tests/SmallRoot.h"
#include "app/credentials/core/LiveCore.h"
#include "app/credentials/url/URLResponse.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/URLRequestCenter.h"
#include "architecture/Store.h"
#include "platform/dispatch/QtMainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/nexal/FakeNexal.h"
#include "shared/dbus/BusService.h"

namespace {

namespace dbus = shared::dbus;
using namespace app::credentials::url;

const QString appName = QStringLiteral("org.corvane.bench.App");
const QString agentName = QStringLiteral("org.corvane.bench.Agent");
const std::string url = "http://127.0.0.1:4711/self-issue?nonce=N0nce_1&redirect_uri=https%3A%2F%2Fsite.example%2Fcb";

// A bus daemon of this program's own, ended with it.
struct PrivateBus {
  QProcess daemon;
  QString address;
  PrivateBus() {
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    daemon.waitForReadyRead(5000);
    address = QString::fromUtf8(daemon.readLine()).trimmed();
  }
  ~PrivateBus() {
    for (const auto& name : names) QDBusConnection::disconnectFromBus(name);
    daemon.terminate();
    daemon.waitForFinished(2000);
  }
  // Connection names are cached by Qt: each run of a benchmark uses fresh ones.
  QDBusConnection connect(const QString& name) {
    static int serial = 0;
    names.push_back(name + QString::number(++serial));
    return QDBusConnection::connectToBus(address, names.back());
  }
  QStringList names;
};

class Echo : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.corvane.bench.Echo")
 public slots:
  QVariantMap echo(const QVariantMap& value) { return value; }
};

class Observer final : public app::shell::URLRequestObserver {
 public:
  std::string observerName() const override { return "Observer"; }
};

void BM_SignInRoundTrip(benchmark::State& state) {
  PrivateBus bus;
  const auto appBus = bus.connect(QStringLiteral("app"));
  const auto agentBus = bus.connect(QStringLiteral("agent"));
  const dbus::Peer self{{dbus::selfExecutable()}};

  auto fake = std::make_shared<platform::nexal::FakeNexal>();
  auto record = app::shell::LegacyEnvironment::live();
  auto services = app::credentials::core::CoreServices::live();
  services.makeNexal = [fake] { return fake; };
  record.core = app::credentials::core::liveCore(services);
  const auto none = [](auto&&...) { return architecture::Effect<architecture::Never>::none(); };
  record.analyticsTrack = none;
  record.logging.logError = none;
  record.logging.logDefault = none;
  record.defaults.setString = none;
  record.showExternalSuccessToastWithImageURL = none;
  app::shell::ScopedCurrent current(record);
  setURLResponseChannel(URLResponseChannel{agentBus, agentName.toStdString(), self, {}});

  bool answered = false;
  (void)dbus::claimName(agentBus, agentName);
  dbus::BusService agent(agentBus, agentName, self,
                         {{std::string(dbus::method::handleURLResponse), "a{sv}",
                           [&answered](const QVariantList&) -> std::expected<void, dbus::BusService::Failure> {
                             answered = true;
                             return {};
                           }}},
                         {});
  (void)agent.exportObject();

  auto [outcome, instance] = app::shell::SingleInstance::start(
      app::shell::SingleInstance::Options{appBus, appName.toStdString(), self, self, {},
                                          [&state](const std::string& line) { state.SkipWithError(line.c_str()); },
                                          self, {}},
      std::nullopt);
  if (outcome != app::shell::SingleInstance::Outcome::first) state.SkipWithError("the app's name is not ours");
  std::optional<architecture::Store<testing::TestState, URLHandlerAction>> store;
  auto observer = std::make_shared<Observer>();
  app::shell::URLRequestCenter::shared().addObserver(
      observer,
      app::shell::Selector{"handle",
                           [&store](app::shell::URLRequestObserver&, const HandleURLRequestNotification& request) {
                             testing::TestState fresh;
                             fresh.trusted.latest.isEnabled = true;
                             store.emplace(fresh, testing::smallRoot([](const std::string&) {}), app::shell::Current());
                             store->send(URLHandlerAction::handleURL(*request.url, request.flowType,
                                                                     agentResultHandler(*request.url)));
                           }},
      appName.toStdString());

  platform::nexal::Profile profile("me", "Work");
  const platform::nexal::HandleUrlResponse response{
      platform::nexal::HandleUrlResponse::SelfIssue{profile, "self-issue", "https://site.example/cb?handle=me&assertion=x"}};
  const QVariantMap info = dbus::userInfo({{dbus::key::url, url}, {dbus::key::flowType, "localhost"}});
  for (auto _ : state) {
    answered = false;
    fake->answerHandleURL(response);
    // The agent's side: the owner check of the app's name and the call, then the wait for the
    // answer. Both sides share this thread, so the call does not block for its reply.
    const auto owner = dbus::checkOwner(agentBus, appName, self);
    if (!owner) {
      state.SkipWithError(owner.error().message.c_str());
      break;
    }
    auto message = QDBusMessage::createMethodCall(*owner, QStringLiteral("/"), appName, dbus::qs(dbus::method::handleURLRequest));
    message << QVariant::fromValue(info);
    agentBus.asyncCall(message);
    while (!answered) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  app::shell::URLRequestCenter::shared().reset();
  setURLResponseChannel(std::nullopt);
}
BENCHMARK(BM_SignInRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_BareEchoCall(benchmark::State& state) {
  PrivateBus bus;
  auto appBus = bus.connect(QStringLiteral("app"));
  const auto agentBus = bus.connect(QStringLiteral("agent"));
  // The echoing side answers from a thread of its own, so the blocking call gets its reply.
  QThread server;
  server.start();
  Echo echo;
  echo.moveToThread(&server);
  appBus.registerObject(QStringLiteral("/"), &echo, QDBusConnection::ExportAllSlots);
  const QVariantMap info = dbus::userInfo({{dbus::key::url, url}, {dbus::key::flowType, "localhost"}});
  for (auto _ : state) {
    auto message = QDBusMessage::createMethodCall(appBus.baseService(), QStringLiteral("/"),
                                                  QStringLiteral("org.corvane.bench.Echo"), QStringLiteral("echo"));
    message << info;
    benchmark::DoNotOptimize(agentBus.call(message));
  }
  appBus.unregisterObject(QStringLiteral("/"));
  server.quit();
  server.wait();
}
BENCHMARK(BM_BareEchoCall)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication application(argc, argv);
  platform::dispatch::ScopedMainQueue mainQueue(platform::dispatch::QtMainQueue::create());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#include "url_bench.moc"
