/*
 * Lets agent code run in a test with no bus, processes, sockets or real time. A FakeAgent builds
 * an environment whose effects write down their call and answer from the fake's own fields, so a
 * test sets those fields, drives the agent and then reads the records. Delayed answers move only
 * when the test advances the virtual loop. Page requests take the other direction: the test pushes
 * one through the server the agent started, keeps the returned page and reads its reply with the
 * answer helpers. The configuration is installed separately, before a store reads it.
 */
#pragma once

// A scripted agent environment on virtual time: the app link records what it is asked to do, the
// web server is a fake whose ports can be busy and into which a test pushes requests.

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/AgentReducer.h"
#include "agent/Environment.h"
#include "architecture/Scheduler.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"
#include "platform/foundation/InfoDictionary.h"

namespace agent::testing {

class FakeWebServer final : public WebServer {
 public:
  // The list is fixed here; a port not in it can be started.
  explicit FakeWebServer(std::vector<std::uint16_t> busy) : busy_(std::move(busy)) {}

  // The attempt is recorded before the port is judged, so refused ports show up too. With 8080
  // busy, starting 8080 and then 8081 leaves attempts as 8080, 8081 and servingPort as 8081. A
  // refused start leaves the handler and servingPort as they were.
  std::expected<void, Error> start(std::uint16_t port, const std::vector<URL>&, Handler handler) override {
    attempts.push_back(port);
    if (std::find(busy_.begin(), busy_.end(), port) != busy_.end()) {
      return std::unexpected(Error::description("busy"));
    }
    servingPort = port;
    handler_ = std::move(handler);
    return {};
  }
  // The error is returned although the handler has been dropped. servingPort keeps its value, so
  // it tells where the server last started, not whether it still serves.
  std::expected<void, Error> stop() override {
    ++stops;
    handler_ = nullptr;  // the handler reaches the store, which holds this server
    return std::unexpected(Error::description("stop fails and nobody minds"));
  }

  // A page asks for `url`; returns the page so the test can see its answer.
  HandleUrlRequest request(const std::string& url) {
    HandleUrlRequest page{*URL::parse(url)};
    handler_(Request::handleUrlRequest(page));
    return page;
  }

  std::vector<std::uint16_t> attempts;
  std::optional<std::uint16_t> servingPort;
  int stops = 0;

 private:
  std::vector<std::uint16_t> busy_;
  Handler handler_;
};

inline RunningApplication app(std::string bundle, bool terminated = false, std::int64_t pid = 42) {
  RunningApplication a;
  a.bundleIdentifier = std::move(bundle);
  a.isTerminated = terminated;
  a.processIdentifier = pid;
  return a;
}

// The deadline is the present moment, so this looks without waiting. An empty result means either
// no reply yet or a redirect; check answerRedirect too to tell them apart.
inline std::optional<std::string> answerError(const HandleUrlRequest& page) {
  auto reply = page.responder->wait(std::chrono::steady_clock::now());
  if (!reply || reply->isRedirect()) return std::nullopt;
  return std::get<std::string>(reply->value);
}
// The counterpart of answerError: empty while there is no reply and also when the reply is an
// error.
inline std::optional<std::string> answerRedirect(const HandleUrlRequest& page) {
  auto reply = page.responder->wait(std::chrono::steady_clock::now());
  if (!reply || !reply->isRedirect()) return std::nullopt;
  return std::get<URL>(reply->value).absoluteString;
}

// Installs a virtual-time main queue and a recording environment as Current for its life.
struct FakeAgent {
  // Declared before mainQueue, which is initialised from it.
  std::shared_ptr<platform::dispatch::VirtualTimeLoop> loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedMainQueue mainQueue{loop};

  std::vector<std::string> logLines;
  std::vector<std::pair<std::string, shared::FlowType>> posted;
  std::vector<std::string> ended;  // the URLs the app was told nobody waits for any more
  std::vector<RunningApplication> running;
  int runningQueries = 0;
  int continueSignals = 0;
  // Read when the lookup runs, so a test can reset it at any time before; an empty value answers
  // that no application was found.
  std::optional<URL> appURL = URL::parse("file:///opt/Corvane/Corvane");
  std::vector<shared::CommandLineArgument> opened;
  // Holds success by default; assign an error to make opening the app fail.
  std::expected<void, Error> openResult;
  // Log messages go only to logLines, and server starts only to the server's attempts, so neither
  // appears in this order.
  std::vector<std::string> calls;  // the operations, in the order they ran
  // Copied into each server as it is made; a later change affects only the next server.
  std::vector<std::uint16_t> busyPorts;
  // Null until the agent first asks for a server, then the latest one made.
  std::shared_ptr<FakeWebServer> server;

  // Runs after the fields are initialised. The installed effects hold this object's address, so it
  // must outlive whatever runs them.
  FakeAgent() { setCurrent(); }
  // Installs this fake as Current.
  void setCurrent() { agent::setCurrent(environment()); }

  LegacyEnvironment environment() {
    using architecture::Scheduler;
    const std::span<const architecture::Argument> none;
    // The entries are matched by position, so their order must follow the environment's own.
    return LegacyEnvironment{
        Effect<bool>::named(none, "tellAppToContinueHack(_:run:)",
                            [this](const Effect<bool>::Callback& callback) {
                              // Counted when the effect runs, while its answer is delivered
                              // through the main scheduler after the delay of 3.0; a test has to
                              // advance the loop to see what follows from it.
                              ++continueSignals;
                              calls.push_back("tellAppToContinueHack");
                              callback(true);
                            })
            .receive(Scheduler::main(), Scheduler::When::after(3.0)),
        Effect<std::vector<RunningApplication>>::named(
            none, "getRunningApplications(_:run:)",
            [this](const Effect<std::vector<RunningApplication>>::Callback& callback) {
              // Answers inside the call with the list as it stands at that moment, so a test can
              // change it between two queries.
              ++runningQueries;
              calls.push_back("getRunningApplications");
              callback(running);
            }),
        [this](const std::string& url, shared::FlowType flow) {
          // The callback is left unnamed because an effect of Never has no value to deliver; the
          // record is its whole result.
          return Effect<Never>::named({url, flow}, "postURL(_:run:)", [this, url, flow](const auto&) {
            calls.push_back("postURL");
            posted.emplace_back(url, flow);
          });
        },
        [this](const std::string& url) {
          return Effect<Never>::named({url}, "postURLEnded(_:run:)", [this, url](const auto&) {
            calls.push_back("postURLEnded");
            ended.push_back(url);
          });
        },
        [this](const std::string& bundle) {
          return Effect<std::optional<URL>>::named({bundle}, "urlForApplication(_:run:)",
                                                   [this](const Effect<std::optional<URL>>::Callback& callback) {
                                                     calls.push_back("urlForApplication");
                                                     callback(appURL);
                                                   });
        },
        [this](const URL& url, const shared::CommandLineArgument& argument) {
          using Output = std::expected<void, Error>;
          return Effect<Output>::named({url, argument}, "openApplication(_:run:)",
                                       [this, argument](const Effect<Output>::Callback& callback) {
                                         calls.push_back("openApplication");
                                         // Only the argument is kept, not the URL. The result then
                                         // goes through the main scheduler, so it is not handed on
                                         // by this callback alone.
                                         opened.push_back(argument);
                                         callback(openResult);
                                       })
              .receive(Scheduler::main(), Scheduler::When::immediately());
        },
        [this](const AgentBundleID& agent, const std::string& message) {
          return Effect<Never>::named({agent, message}, "log(_:run:)", [this, message](const auto&) {
            logLines.push_back(message);
          });
        },
        Effect<Never>::named(none, "initializeSentry(_:run:)", [this](const auto&) { calls.push_back("initializeSentry"); }),
        [this](EventTarget* target, const Selector& selector) {
          return Effect<Never>::named({target, selector}, "observeURLSchemeEvents(_:run:)",
                                      [this](const auto&) { calls.push_back("observeURLSchemeEvents"); });
        },
        [this](EventTarget* target, const Selector& selector) {
          return Effect<Never>::named({target, selector}, "observeHandleURLResponse(_:run:)",
                                      [this](const auto&) { calls.push_back("observeHandleURLResponse"); });
        },
        makeServerEnvironment([this] {
          // Each request for a server makes a new one, with its own empty attempts and a stop
          // count of zero.
          server = std::make_shared<FakeWebServer>(busyPorts);
          return server;
        })};
  }
};

// The configuration a store reads, with the given ports and app URL.
inline void installConfiguration(const std::string& ports, const std::string& appURL,
                                 std::optional<std::string> timeout = std::nullopt) {
  platform::foundation::PlistDictionary dictionary{
      {"XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS", std::string("com.corvane.Corvane.test")},
      {"XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT", std::string("com.corvane.CorvaneAgent.test")},
      {"XCCONFIG_LOCAL_WEB_SERVER_PATH", std::string("/corvane")},
      {"XCCONFIG_LOCAL_WEB_SERVER_PORTS", ports},
      {"XCCONFIG_APP_URL", appURL},
  };
  // Without a timeout the key is left out altogether, rather than stored as an empty string.
  if (timeout) dictionary.emplace(std::string(requestTimeoutInfoKey), *timeout);
  platform::foundation::InfoDictionary::install(std::move(dictionary));
}

}  // namespace agent::testing
