/*
 * Decides how a URL from a web page or the desktop reaches the app, and how the app's answer gets
 * back to the page. Each action may change AgentState and returns effects whose results come back
 * as further actions. A page's request is stored under its URL text and handed on through
 * handleURL; the app is then either posted the URL or opened with it as an argument. The stored
 * entry waits for the app's answer, a time-out, a newer request for the same URL or the server's
 * stop. makeAgentStore reads the configuration and joins this reducer with the server's lifecycle.
 */
#include "agent/AgentReducer.h"

#include <charconv>
#include <cmath>

#include "agent/AppLink.h"
#include "architecture/CasePath.h"
#include "architecture/Scheduler.h"
#include "platform/foundation/InfoDictionary.h"
#include "shared/Config.h"

namespace agent {
namespace {

using architecture::Scheduler;
using shared::FlowType;

Effect<AgentAction> send(AgentAction action) { return Effect<AgentAction>::value(std::move(action)); }

// The logger is looked up in Current on each call, and the effect is only converted to this
// reducer's type, so a log line leads to no further action.
Effect<AgentAction> log(const AgentBundleID& agent, const std::string& text) {
  return Current().log(agent, text).map<AgentAction>();
}

std::string item(std::string_view label, const std::string& value) {
  return "\"" + std::string(label) + value + "\"";
}
std::string item(std::string_view label, const std::optional<std::string>& value) {
  return item(label, value.value_or("nil"));
}
// The explicit std::string matters: a bare const char* would convert to bool before it converts to
// std::string, and this overload would call itself without end.
std::string item(std::string_view label, bool value) { return item(label, std::string(value ? "true" : "false")); }
std::string item(std::string_view label, std::int64_t value) { return item(label, std::to_string(value)); }

// Entries without a bundle identifier are passed over. The pointer refers into `list`, so it is
// good only while the caller keeps that list unchanged.
const RunningApplication* firstMatch(const std::vector<RunningApplication>& list, const BundleID& app) {
  for (const auto& candidate : list) {
    if (candidate.bundleIdentifier && *candidate.bundleIdentifier == app.rawValue) return &candidate;
  }
  return nullptr;
}

Effect<AgentAction> runningApplications(std::function<AgentAction(std::vector<RunningApplication>)> next) {
  return Current().getRunningApplications.map<AgentAction>(std::move(next));
}

}  // namespace

// Missing text is no problem and keeps the default silently; refused text keeps it too, but sets
// `problem` for the caller to log.
RequestTimeout parseRequestTimeout(const std::optional<std::string>& text) {
  RequestTimeout result;
  if (!text) return result;
  double value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  const auto [stop, error] = std::from_chars(begin, end, value);
  // The whole text must be one number: "90s" stops before the end, and the empty text or a leading
  // space fails at once. from_chars also accepts "inf" and "nan", which isfinite then refuses.
  if (error != std::errc() || stop != end || !std::isfinite(value) || value <= 0) {
    result.problem = "The request time-out \"" + *text + "\" is not a positive number of seconds; using " +
                     std::to_string(static_cast<int>(defaultRequestTimeout)) + ".";
    return result;
  }
  result.seconds = std::chrono::duration<double>(value);
  return result;
}

RequestTimeout readRequestTimeout() {
  const auto* value = platform::foundation::InfoDictionary::find(requestTimeoutInfoKey);
  if (value == nullptr) return {};
  if (const auto* text = std::get_if<std::string>(value)) return parseRequestTimeout(*text);
  if (const auto* number = std::get_if<platform::foundation::PlistNumber>(value)) {
    // Numbers go through their text form so that one function holds the range check. A real keeps
    // six decimals on the way, so 0.0000001 becomes "0.000000" and is refused as not positive.
    if (const auto* integer = std::get_if<std::int64_t>(&number->value)) return parseRequestTimeout(std::to_string(*integer));
    if (const auto* real = std::get_if<double>(&number->value)) return parseRequestTimeout(std::to_string(*real));
  }
  // A value of any other type is turned into text that cannot parse, which yields the default
  // together with a problem to log.
  return parseRequestTimeout(std::string("not a number"));
}

// Only the first entry for the bundle counts: if that one is terminated the answer is false,
// whatever follows it in the list.
bool isAppRunning(const std::vector<RunningApplication>& list, const BundleID& app) {
  const auto* match = firstMatch(list, app);
  return match != nullptr && !match->isTerminated;
}

// Gives one line of quoted items, such as ("activationPolicy: ...", "bundleIdentifier: ..."),
// where an absent optional text prints as nil; nothing when the list has no entry for the app.
std::optional<std::string> describeRunningApplication(const std::vector<RunningApplication>& list,
                                                      const BundleID& app) {
  const auto* a = firstMatch(list, app);
  if (a == nullptr) return std::nullopt;
  const std::vector<std::string> items = {
      item("activationPolicy: ", a->activationPolicy),
      item("bundleIdentifier: ", a->bundleIdentifier),
      item("bundleURL: ", a->bundleURL),
      item("executableArchitecture: ", a->executableArchitecture),
      item("executableURL: ", a->executableURL),
      item("isActive: ", a->isActive),
      item("isFinishedLaunching: ", a->isFinishedLaunching),
      item("isHidden: ", a->isHidden),
      item("isTerminated: ", a->isTerminated),
      item("launchDate: ", a->launchDate),
      item("localizedName: ", a->localizedName),
      item("ownsMenuBar: ", a->ownsMenuBar),
      item("processIdentifier: ", a->processIdentifier),
  };
  std::string line = "(";
  for (std::size_t i = 0; i < items.size(); ++i) line += (i ? ", " : "") + items[i];
  return line + ")";
}

std::string openingLine(std::uint16_t port, const std::vector<URL>& origins) {
  std::string list = "[";
  for (std::size_t i = 0; i < origins.size(); ++i) list += (i ? ", " : "") + origins[i].absoluteString;
  list += "]";
  return "Opening web server on port " + std::to_string(port) + " for origins " + list + "...";
}

AgentReducer agentReducer(BundleID app, AgentBundleID agent, AllowedOrigins origins,
                          std::chrono::duration<double> timeout) {
  return AgentReducer([app = std::move(app), agent = std::move(agent), origins = std::move(origins), timeout](
                          AgentState& state, const AgentAction& action, const LegacyEnvironment&) -> Effect<AgentAction> {
    // The case numbers are positions in the AgentAction variant and are repeated in each std::get,
    // so reordering its alternatives means renumbering here.
    switch (action.index()) {
      case 0: {  // onInit
        const auto& [target, eventSelector, answerSelector] = std::get<0>(action).value;
        const LegacyEnvironment& env = Current();
        return Effect<AgentAction>::merge(
            env.initializeSentry.map<AgentAction>(),
            Effect<AgentAction>::merge(
                env.observeURLSchemeEvents(target, eventSelector).map<AgentAction>(),
                Effect<AgentAction>::merge(env.observeHandleURLResponse(target, answerSelector).map<AgentAction>(),
                                           send(AgentAction::server(ServerLifecycleAction::start({}))))));
      }
      case 1: {  // server
        const ServerLifecycleAction& lifecycle = std::get<1>(action).value;
        if (const auto* available = std::get_if<ServerLifecycleAction::AvailableCase>(&lifecycle)) {
          return send(AgentAction::startServer(available->value));
        }
        if (std::holds_alternative<ServerLifecycleAction::StopCase>(lifecycle)) {
          // No page is left waiting for an answer that can no longer come, and the app hears of
          // every page this answers, so that it does not show a sign-in nobody receives as done.
          Effect<AgentAction> ended = Effect<AgentAction>::none();
          for (const auto& [key, request] : state.requests) {
            // failure() tells whether this call gave the page its answer; a page answered earlier
            // sends the app no notice.
            if (request.handleUrlRequest().failure(std::string(shuttingDownText))) {
              ended = Effect<AgentAction>::merge(std::move(ended), Current().postURLEnded(key).map<AgentAction>());
            }
          }
          // Emptied only after the loop, which still walks the map. A late answer from the app
          // then finds no entry and is ignored.
          state.requests.clear();
          return ended;
        }
        return Effect<AgentAction>::none();
      }
      case 2: {  // startServer
        const Server& server = std::get<2>(action).value;
        auto& ports = state.ports.rawValue;
        if (ports.empty()) {
          return send(AgentAction::serverFailedToStart(Error::description("Ports exhausted")));
        }
        const std::uint16_t port = ports.front();
        // The port is taken off the list before it is tried, so a retry moves on to the next one.
        // With two ports that both fail, the third startServer finds the list empty and ends in
        // serverFailedToStart. Nothing in this reducer refills the list.
        ports.erase(ports.begin());
        return Effect<AgentAction>::merge(
            log(agent, openingLine(port, origins.rawValue)),
            Current().server.startServer(server, port, origins.rawValue).map<AgentAction>(
                [server](std::expected<Request, Error> result) {
                  // The same callback carries the server's requests and its failure: a request
                  // goes to handleRequest, an error starts the next port with the same server.
                  return result ? AgentAction::handleRequest(std::move(*result)) : AgentAction::startServer(server);
                }));
      }
      case 3: {  // handleRequest
        const Request& request = std::get<3>(action).value;
        const HandleUrlRequest& page = request.handleUrlRequest();
        // Entries already answered (timed out) have done their work.
        std::erase_if(state.requests, [](const auto& entry) { return entry.second.handleUrlRequest().isAnswered(); });
        // The full URL text, query included, identifies the request. The app's answer must name
        // exactly this text to find the page.
        const std::string key = page.url.absoluteString;
        if (auto found = state.requests.find(key); found != state.requests.end()) {
          // Two pages cannot wait under one key: the older is answered now, since its entry is
          // about to be overwritten and no later answer could reach it.
          found->second.handleUrlRequest().failure(std::string(replacedText));
        }
        state.requests.insert_or_assign(key, request);
        // The time-out comes back as an action, so that the entry goes with the answer and the app
        // hears of it. It does not keep an answered page's responder alive for the rest of its wait.
        Effect<AgentAction> timeOut([wait = PageWait{page.url, page.responder}, seconds = timeout.count()](
                                        const Effect<AgentAction>::Callback& callback) {
          // The timer is not cancelled when the page is answered; requestTimedOut finds that out
          // when it fires.
          Scheduler::main().perform(Scheduler::When::after(seconds),
                                    [callback, wait] { callback(AgentAction::requestTimedOut(wait)); });
        });
        return Effect<AgentAction>::merge(send(AgentAction::handleURL(page.url, FlowType::localhost)), std::move(timeOut));
      }
      case 4:  // serverFailedToStart
        return Effect<AgentAction>::none();
      case 5: {  // openApp
        const auto argument = std::get<5>(action).value;
        return Current().urlForApplication(app.rawValue).map<AgentAction>([argument](std::optional<URL> url) {
          return AgentAction::onDidGetAppURL(argument, std::move(url));
        });
      }
      case 6: {  // openAppHelper
        const auto& [argument, appURL, list] = std::get<6>(action).value;
        auto open = Current().openApplication(appURL, argument).map<AgentAction>(
            [](std::expected<void, Error> result) { return AgentAction::onDidOpenApp(std::move(result)); });
        // The list was read after the app's location was found, so the log shows the entry, if
        // there is one, that was present just before the opening.
        if (auto description = describeRunningApplication(list, app)) {
          return Effect<AgentAction>::merge(log(agent, *description), std::move(open));
        }
        return open;
      }
      case 7: {  // onDidOpenApp
        const auto& result = std::get<7>(action).value;
        return log(agent, result ? std::string("Did successfully open application")
                                 : "Failed to open application with error: " + result.error().localizedDescription());
      }
      case 8: {  // onDidGetAppURL
        const auto& [argument, appURL] = std::get<8>(action).value;
        if (!appURL) {
          // Nothing can answer this URL: its page is told so at once, and the log says why.
          const auto* payload = argument.urlPayload();
          // The argument carries the URL text that handleURLHelper put in, the same text
          // handleRequest used as the key. A URL that came by the scheme normally has no entry,
          // and then only the log line remains.
          if (payload != nullptr) {
            if (auto found = state.requests.find(std::get<0>(*payload)); found != state.requests.end()) {
              found->second.handleUrlRequest().failure(std::string(appNotFoundText));
              state.requests.erase(found);
            }
          }
          return log(agent, std::string(appNotFoundLine));
        }
        // The process list is read anew here instead of being passed along from handleURLHelper.
        return runningApplications([argument, appURL = *appURL](std::vector<RunningApplication> list) {
          return AgentAction::openAppHelper(argument, appURL, std::move(list));
        });
      }
      case 9: {  // handleURL
        const auto& [url, flow] = std::get<9>(action).value;
        if (!url) return log(agent, "No URL specified to handle");
        // The flag is set before the one-time step has finished, so a second URL arriving
        // meanwhile skips that step and goes straight to the process list. Both ways end in
        // handleURLHelper.
        if (state.didTellAppToOpen) {
          return runningApplications([url = *url, flow](std::vector<RunningApplication> list) {
            return AgentAction::handleURLHelper(url, std::move(list), flow);
          });
        }
        state.didTellAppToOpen = true;
        return Current().tellAppToContinueHack.map<AgentAction>(
            [url = *url, flow](bool value) { return AgentAction::onDidTellAppToContinue(value, url, flow); });
      }
      case 10: {  // handleURLHelper
        const auto& [url, list, flow] = std::get<10>(action).value;
        if (isAppRunning(list, app)) {
          return Effect<AgentAction>::merge(log(agent, "App is running. Posting a distributed notification."),
                                            Current().postURL(url.absoluteString, flow).map<AgentAction>());
        }
        // With the app not running there is nobody to notify, so the URL travels as a launch
        // argument: openApp finds the app, onDidGetAppURL lists the processes and openAppHelper
        // opens it.
        return send(AgentAction::openApp(shared::CommandLineArgument::url(url.absoluteString, flow)));
      }
      case 11: {  // handleURLResponseFromNotification
        const HandleURLResponseNotification& answer = std::get<11>(action).value;
        if (!answer.url()) return Effect<AgentAction>::none();
        const auto found = state.requests.find(*answer.url());
        // Answers for unknown URLs end here, among them a second answer for one page and one that
        // comes after the time-out removed the entry.
        if (found == state.requests.end()) return Effect<AgentAction>::none();
        // A copy, because the erase on the next line destroys the stored request that a reference
        // would point into.
        const HandleUrlRequest page = found->second.handleUrlRequest();
        state.requests.erase(found);
        if (!answer.isSuccess()) {
          page.failure(answer.payload());
        } else if (auto redirect = URL::parse(answer.payload())) {
          page.success(*redirect);
        } else {
          page.failure(std::string(invalidRedirectText));
        }
        return Effect<AgentAction>::none();
      }
      case 12: {  // onDidTellAppToContinue
        // The result of the one-time step is ignored: the URL is handed on whether it was true or
        // false.
        const auto& [ignored, url, flow] = std::get<12>(action).value;
        return runningApplications([url, flow](std::vector<RunningApplication> list) {
          return AgentAction::handleURLHelper(url, std::move(list), flow);
        });
      }
      case 13: {  // handleEvent
        const EventDescriptor& event = std::get<13>(action).value;
        if (event.directObject) {
          if (const auto* text = std::get_if<std::string>(&*event.directObject)) {
            // Text that does not parse becomes an empty URL, which handleURL logs and drops.
            // Scheme URLs store no request, since no page waits for them.
            return send(AgentAction::handleURL(URL::parse(*text), FlowType::scheme));
          }
        }
        return log(agent, "Unable to extract url from event: " + architecture::describeForLog(event));
      }
      case 14: {  // requestTimedOut
        const PageWait& wait = std::get<14>(action).value;
        const auto responder = wait.responder.lock();
        // A page answered before its time ran out (by the app, a newer page for its URL, or the
        // server's own limit) has had its answer; its entry went, or goes, with that answer.
        if (!responder || !responder->answer(Reply{std::string(timedOutText)})) return Effect<AgentAction>::none();
        const std::string key = wait.url.absoluteString;
        const auto found = state.requests.find(key);
        // The entry is removed only if it belongs to the page that timed out; a newer page under
        // the same URL has another responder and must keep its entry.
        if (found == state.requests.end() || found->second.handleUrlRequest().responder != responder) {
          return Effect<AgentAction>::none();
        }
        state.requests.erase(found);
        // Reached only when this time-out both answered the page and removed its entry, so the app
        // is not told of an end that something else brought about.
        return Current().postURLEnded(key).map<AgentAction>();
      }
    }
    return Effect<AgentAction>::none();
  });
}

architecture::Reducer<std::optional<Server>, ServerLifecycleAction, architecture::Unit> serverLifecycleReducer() {
  // The two operations are looked up in Current when they are needed, like every other one.
  return architecture::Reducer<std::optional<Server>, ServerLifecycleAction, architecture::Unit>::lifecycle(
      [](architecture::Unit) { return Current().server.createServer; },
      [](Server server) { return Current().server.stopServer(server); });
}

// Current is read inside the callback, so each line goes to the logger in force when the action is
// logged.
AgentReducer logAgentActions(const AgentReducer& reducer, AgentBundleID agent) {
  return reducer.logActions([agent = std::move(agent)](const std::string& text) { return Current().log(agent, text); });
}

AgentStore makeAgentStore() {
  using shared::ConfigKey;
  using shared::configValue;
  BundleID app(configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS));
  AgentBundleID agent(configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT));
  WebServerPath path(configValue(ConfigKey::XCCONFIG_LOCAL_WEB_SERVER_PATH));
  (void)path;  // read so that a build without it stops here; the server is given no path
  WebServerPorts ports(parsePorts(configValue(ConfigKey::XCCONFIG_LOCAL_WEB_SERVER_PORTS)));
  AllowedOrigins origins(parseAllowedOrigins(configValue(ConfigKey::XCCONFIG_APP_URL)));

  const RequestTimeout timeout = readRequestTimeout();
  // Run directly, since no store exists yet to carry the effect; it yields no value, so the
  // callback has nothing to do.
  if (timeout.problem) Current().log(agent, *timeout.problem).run([](Never) {});
  if (origins.rawValue.empty()) {
    Current().log(agent, "No allowed origin is configured: the web server refuses every request.").run([](Never) {});
  }

  auto reducer = agentReducer(app, agent, origins, timeout.seconds);
  // The lifecycle reducer works on the `server` field and the server actions alone. agentReducer
  // reads those same actions, which is how an available server leads to startServer and a stop
  // answers the waiting pages.
  auto lifecycle = serverLifecycleReducer().pullback(
      &AgentState::server, architecture::casePath<AgentAction, AC<"server", ServerLifecycleAction>>(),
      [](const LegacyEnvironment&) { return architecture::Unit{}; });
  auto combined = AgentReducer::combine({reducer, lifecycle});
  AgentState initial{std::nullopt, std::move(ports), {}, false};
  // Logging wraps the combined reducer, so an action is not logged once for each part. The
  // environment handed over here is ignored by both parts, which read Current() instead; replacing
  // Current later therefore still affects them.
  return AgentStore(std::move(initial), logAgentActions(combined, agent), LegacyEnvironment(Current()));
}

}  // namespace agent
