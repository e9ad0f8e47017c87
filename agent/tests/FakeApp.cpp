// A stand-in for the app in the agent's bus tests. Placed at a bundle copy's `Corvane` path, it
// owns the app's bus name and serves "handleURLRequest" from a script keyed on the URL's path:
// "/silent" is never answered, "/busy" is never answered and keeps the program busy for half a
// second once it has been logged, "/error" is answered with the error "Denied", "/starting" is
// refused twice as a starting app refuses, anything else is answered with the redirect
// "https://idp.example/done". Each request, each "urlRequestEnded" ("ended: <url>"), and the
// program's arguments at start,
// are appended as lines to the file named by CORVANE_FAKE_APP_LOG. CORVANE_FAKE_APP_NAME_DELAY
// puts off taking the name by that many milliseconds, or for ever with "never".

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "shared/Config.h"
#include "shared/dbus/BusContract.h"
#include "shared/dbus/BusService.h"

namespace {

std::ofstream* logFile() {
  static std::ofstream* const out = [] {
    const char* file = std::getenv("CORVANE_FAKE_APP_LOG");
    return file ? new std::ofstream(file, std::ios::app) : nullptr;
  }();
  return out;
}

// Opened once and flushed after each line: a reader sees every line at once, and a line costs one
// write, not an open and a close as well. With `flush` false the line waits for the next flush
// (the requests of one turn of the event loop are written together, before any is answered).
void record(const std::string& line, bool flush = true) {
  auto* out = logFile();
  if (out == nullptr) return;
  *out << line << '\n';
  if (flush) out->flush();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  std::string arguments = "args:";
  for (int i = 1; i < argc; ++i) arguments += std::string(" ") + argv[i];
  record(arguments);

  using shared::ConfigKey;
  const std::string appName = shared::configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS);
  const std::string agentName = shared::configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT);
  const auto agentExecutable = shared::dbus::selfExecutable().parent_path() / "Contents" / "LoginItems" /
                               "CorvaneAgent" / "corvane-agent";
  const shared::dbus::Peer agent{{agentExecutable}};
  QDBusConnection bus = QDBusConnection::sessionBus();

  // Answers go to the checked owner of the agent's name, as notifications that ask for no reply.
  struct Answer {
    std::string url;
    bool error = false;
  };
  const auto answer = [&bus, agentName, agent](const std::vector<Answer>& answers) {
    const QString name = shared::dbus::qs(agentName);
    const auto owner = shared::dbus::checkOwner(bus, name, agent);
    if (!owner) {
      record("answer failed: " + owner.error().message);
      return;
    }
    for (const auto& [url, error] : answers) {
      auto info = error ? shared::dbus::userInfo({{shared::dbus::key::url, url}, {shared::dbus::key::errorMessage, "Denied"}})
                        : shared::dbus::userInfo({{shared::dbus::key::url, url},
                                                  {shared::dbus::key::redirectURL, "https://idp.example/done"}});
      auto message = QDBusMessage::createMethodCall(*owner, shared::dbus::qs(shared::dbus::objectPath), name,
                                                    shared::dbus::qs(shared::dbus::method::handleURLResponse));
      message.setArguments({info});
      if (!bus.send(message)) {
        shared::dbus::forgetOwner(bus, name);
        record("answer failed: the message could not be sent");
      }
    }
  };
  std::vector<Answer> pending;
  bool turnScheduled = false;
  bool busy = false;

  using shared::dbus::BusService;
  int startingRefusals = 0;
  std::vector<BusService::Method> methods;
  methods.push_back(BusService::Method{
      std::string(shared::dbus::method::handleURLRequest), "a{sv}",
      [&](const QVariantList& args) -> std::expected<void, BusService::Failure> {
        const auto info = shared::dbus::asUserInfo(args.value(0)).value_or(QVariantMap());
        const std::string url = info.value(shared::dbus::qs(shared::dbus::key::url)).toString().toStdString();
        const std::string flow = info.value(shared::dbus::qs(shared::dbus::key::flowType)).toString().toStdString();
        record("request: " + url + " " + flow, /*flush=*/false);
        // The requests that come in one turn of the event loop are logged, then answered, together
        // right after this call has returned, as the app answers once its flow ends.
        if (!turnScheduled) {
          turnScheduled = true;
          QTimer::singleShot(0, [&] {
            turnScheduled = false;
            if (auto* out = logFile()) out->flush();
            auto answers = std::move(pending);
            pending.clear();
            if (!answers.empty()) answer(answers);
            // As an app at work on something else: what comes meanwhile is read afterwards.
            if (std::exchange(busy, false)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
          });
        }
        if (url.find("/silent") != std::string::npos) return {};
        if (url.find("/busy") != std::string::npos) {
          busy = true;
          return {};
        }
        // "/starting": refused twice as an app that is still starting refuses, then taken.
        if (url.find("/starting") != std::string::npos && ++startingRefusals <= 2) {
          return std::unexpected(BusService::Failure{std::string(shared::dbus::notReadyError), "starting"});
        }
        pending.push_back(Answer{url, url.find("/error") != std::string::npos});
        return {};
      }});
  methods.push_back(BusService::Method{
      std::string(shared::dbus::method::urlRequestEnded), "a{sv}",
      [&](const QVariantList& args) -> std::expected<void, BusService::Failure> {
        const auto info = shared::dbus::asUserInfo(args.value(0)).value_or(QVariantMap());
        record("ended: " + info.value(shared::dbus::qs(shared::dbus::key::url)).toString().toStdString());
        return {};
      }});
  methods.push_back(BusService::Method{std::string(shared::dbus::method::reopen), "",
                                       [](const QVariantList&) -> std::expected<void, BusService::Failure> { return {}; }});
  BusService service(bus, shared::dbus::qs(appName), agent, std::move(methods),
                     [](const std::string& line) { record("refused: " + line); });
  if (!service.exportObject()) {
    record("could not export the app's object");
    return 1;
  }
  const auto takeName = [&] {
    if (!shared::dbus::claimName(bus, shared::dbus::qs(appName))) {
      record("could not own the app's name");
      QCoreApplication::exit(1);
      return;
    }
    record("ready");
  };
  const char* delay = std::getenv("CORVANE_FAKE_APP_NAME_DELAY");
  if (delay == nullptr) {
    if (!shared::dbus::claimName(bus, shared::dbus::qs(appName))) {
      record("could not own the app's name");
      return 1;
    }
    record("ready");
  } else if (std::string(delay) != "never") {
    QTimer::singleShot(std::atoi(delay), takeName);
  }
  return QCoreApplication::exec();
}
