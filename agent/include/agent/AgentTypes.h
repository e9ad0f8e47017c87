#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "agent/Url.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/LifecycleAction.h"
#include "architecture/Never.h"
#include "architecture/ValueText.h"
#include "shared/CommandLine.h"
#include "shared/FlowType.h"
#include "shared/RuntimeError.h"
#include "shared/Tagged.h"

namespace agent {

// ---- Configuration values, each with a type of its own ----

enum class BundleIDTag {};
enum class AgentBundleIDTag {};
enum class WebServerPathTag {};
enum class WebServerPortsTag {};
enum class AllowedOriginsTag {};

using BundleID = shared::Tagged<BundleIDTag, std::string>;
using AgentBundleID = shared::Tagged<AgentBundleIDTag, std::string>;
using WebServerPath = shared::Tagged<WebServerPathTag, std::string>;
using WebServerPorts = shared::Tagged<WebServerPortsTag, std::vector<std::uint16_t>>;
using AllowedOrigins = shared::Tagged<AllowedOriginsTag, std::vector<URL>>;

// The configured port list: split at every ","; each piece read as a whole decimal number in
// 0-65535, untrimmed; empty and unreadable pieces are dropped; the order is kept.
std::vector<std::uint16_t> parsePorts(std::string_view text);

// The allowed origins: the one URL when the text parses as a URL, else none.
std::vector<URL> parseAllowedOrigins(std::string_view text);

// ---- The error every agent operation reports ----

using Error = shared::RuntimeError;

// ---- The web server's request and its answer ----

// What a waiting page is answered with: a redirect URL or an error text.
struct Reply {
  std::variant<URL, std::string> value;

  bool isRedirect() const { return value.index() == 0; }
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The answer slot of one waiting page. The first answer wins: it wakes anyone waiting and runs
// the hook the server set (on the answering thread); every later one is refused. Safe from any
// thread.
class Responder {
 public:
  using Hook = std::function<void(const Reply&)>;
  // True when this call gave the answer; false when the page had already been answered.
  bool answer(Reply reply);
  bool isAnswered() const;
  // Waits until an answer is given or `deadline` passes.
  std::optional<Reply> wait(std::chrono::steady_clock::time_point deadline);
  // Runs `hook` with the answer once it is given (at once when it already is).
  void onAnswer(Hook hook);

 private:
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<Reply> reply_;
  Hook hook_;
};

// One web request: the URL the page asked for, and the means to answer it once.
struct HandleUrlRequest {
  URL url;
  std::shared_ptr<Responder> responder = std::make_shared<Responder>();

  // Each answers the page unless it has been answered already; true when this call answered it.
  bool success(const URL& response) const { return responder->answer(Reply{response}); }
  bool failure(const std::string& error) const { return responder->answer(Reply{error}); }
  bool isAnswered() const { return responder->isAnswered(); }

  friend bool operator==(const HandleUrlRequest& a, const HandleUrlRequest& b) {
    return a.url == b.url && a.responder == b.responder;
  }
};

// A page whose wait has run out: the URL it asked for and its answer slot. The slot is not kept
// alive by the wait: a page answered and gone meanwhile needs nothing more.
struct PageWait {
  URL url;
  std::weak_ptr<Responder> responder;

  friend bool operator==(const PageWait& a, const PageWait& b) {
    return a.url == b.url && !a.responder.owner_before(b.responder) && !b.responder.owner_before(a.responder);
  }
};

// What the server hands over for each incoming request.
struct Request : std::variant<architecture::Case<"handleUrlRequest", HandleUrlRequest>> {
  using variant::variant;
  static Request handleUrlRequest(HandleUrlRequest request) {
    return Request(architecture::Case<"handleUrlRequest", HandleUrlRequest>{std::move(request)});
  }
  const HandleUrlRequest& handleUrlRequest() const { return std::get<0>(*this).value; }
};

// The local web server. The agent makes one and starts it on one port after another until a start
// succeeds; it calls `handler` once per incoming request, on a thread of its own choosing.
class WebServer {
 public:
  using Handler = std::function<void(Request)>;
  virtual ~WebServer() = default;
  // Listens on 127.0.0.1:`port`; an error when that port cannot be used (nothing is served then).
  virtual std::expected<void, Error> start(std::uint16_t port, const std::vector<URL>& allowedOrigins,
                                           Handler handler) = 0;
  virtual std::expected<void, Error> stop() = 0;
};

// The handle the state keeps: copies share the one server.
struct Server {
  std::shared_ptr<WebServer> server;
  friend bool operator==(const Server&, const Server&) = default;
};

// ---- The platform's records ----

// A running program as the agent sees it; fields Linux cannot tell stay absent or false.
struct RunningApplication {
  std::string activationPolicy = "unknown";
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> bundleURL;
  std::int64_t executableArchitecture = 0;
  std::optional<std::string> executableURL;
  bool isActive = false;
  bool isFinishedLaunching = false;
  bool isHidden = false;
  bool isTerminated = false;
  std::optional<std::string> launchDate;
  std::optional<std::string> localizedName;
  bool ownsMenuBar = false;
  std::int64_t processIdentifier = 0;

  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// A URL-scheme event: its direct object, a text or a value of another kind, when it has one.
struct EventDescriptor {
  std::optional<std::variant<std::string, std::int64_t>> directObject;
  friend bool operator==(const EventDescriptor&, const EventDescriptor&) = default;
};

// The received user info of an answer: texts, and entries of other kinds.
using UserInfoValue = std::variant<std::monostate, std::string>;
using UserInfo = std::map<std::string, UserInfoValue>;

// The object the platform's callbacks reach (the application delegate) and the name of the
// method that is registered.
class EventTarget {
 public:
  virtual ~EventTarget() = default;
  virtual std::string targetName() const = 0;
  // "handleEvent:with:": a URL-scheme event.
  virtual void handleEvent(const EventDescriptor& event) = 0;
  // "handleURLResponseEvent:": the app's answer, with its user info when it had one.
  virtual void handleURLResponseEvent(const std::optional<UserInfo>& userInfo) = 0;
};
struct Selector {
  std::string name;
  friend bool operator==(const Selector&, const Selector&) = default;
};

// ---- The app's answer ----

struct HandleURLResponseNotification
    : std::variant<architecture::Case<"success", std::tuple<std::optional<std::string>, std::string>>,
                   architecture::Case<"failure", std::tuple<std::optional<std::string>, std::string>>> {
  using variant::variant;

  static HandleURLResponseNotification success(std::optional<std::string> url, std::string redirectURL) {
    return HandleURLResponseNotification(
        architecture::Case<"success", std::tuple<std::optional<std::string>, std::string>>{
            {std::move(url), std::move(redirectURL)}});
  }
  static HandleURLResponseNotification failure(std::optional<std::string> url, std::string error) {
    return HandleURLResponseNotification(
        architecture::Case<"failure", std::tuple<std::optional<std::string>, std::string>>{
            {std::move(url), std::move(error)}});
  }

  // Reads an answer; never fails. "urlKey", "redirectURLKey" and "errorMessageKey" count only as
  // texts. A redirect alone is a success, an error alone a failure; both or neither give the
  // failure "An unknown distributed notification was received.". No user info reads as neither.
  static HandleURLResponseNotification parse(const std::optional<UserInfo>& userInfo);

  bool isSuccess() const { return index() == 0; }
  const std::optional<std::string>& url() const;
  // The redirect text of a success, the error text of a failure.
  const std::string& payload() const;
};

inline constexpr std::string_view unknownNotificationText = "An unknown distributed notification was received.";

// ---- State and actions ----

struct AgentState {
  std::optional<Server> server;
  WebServerPorts ports;
  std::map<std::string, Request> requests;
  bool didTellAppToOpen = false;

  friend bool operator==(const AgentState&, const AgentState&) = default;
};

using ServerLifecycleAction = architecture::LifecycleAction<architecture::Unit, Server>;

template <architecture::CaseName Name, class Payload = void>
using AC = architecture::Case<Name, Payload>;

struct AgentAction
    : std::variant<
          AC<"onInit", std::tuple<EventTarget*, Selector, Selector>>,
          AC<"server", ServerLifecycleAction>,
          AC<"startServer", Server>,
          AC<"handleRequest", Request>,
          AC<"serverFailedToStart", Error>,
          AC<"openApp", shared::CommandLineArgument>,
          AC<"openAppHelper", std::tuple<shared::CommandLineArgument, URL, std::vector<RunningApplication>>>,
          AC<"onDidOpenApp", std::expected<void, Error>>,
          AC<"onDidGetAppURL", std::tuple<shared::CommandLineArgument, std::optional<URL>>>,
          AC<"handleURL", std::tuple<std::optional<URL>, shared::FlowType>>,
          AC<"handleURLHelper", std::tuple<URL, std::vector<RunningApplication>, shared::FlowType>>,
          AC<"handleURLResponseFromNotification", HandleURLResponseNotification>,
          AC<"onDidTellAppToContinue", std::tuple<bool, URL, shared::FlowType>>,
          AC<"handleEvent", EventDescriptor>,
          AC<"requestTimedOut", PageWait>> {
  using variant::variant;

  static AgentAction onInit(EventTarget* target, Selector event, Selector answer) {
    return AgentAction(AC<"onInit", std::tuple<EventTarget*, Selector, Selector>>{{target, std::move(event), std::move(answer)}});
  }
  static AgentAction server(ServerLifecycleAction action) { return AgentAction(AC<"server", ServerLifecycleAction>{std::move(action)}); }
  static AgentAction startServer(Server server) { return AgentAction(AC<"startServer", Server>{std::move(server)}); }
  static AgentAction handleRequest(Request request) { return AgentAction(AC<"handleRequest", Request>{std::move(request)}); }
  static AgentAction serverFailedToStart(Error error) {
    return AgentAction(AC<"serverFailedToStart", Error>{std::move(error)});
  }
  static AgentAction openApp(shared::CommandLineArgument argument) {
    return AgentAction(AC<"openApp", shared::CommandLineArgument>{std::move(argument)});
  }
  static AgentAction openAppHelper(shared::CommandLineArgument argument, URL app, std::vector<RunningApplication> list) {
    return AgentAction(AC<"openAppHelper", std::tuple<shared::CommandLineArgument, URL, std::vector<RunningApplication>>>{
        {std::move(argument), std::move(app), std::move(list)}});
  }
  static AgentAction onDidOpenApp(std::expected<void, Error> result) {
    return AgentAction(AC<"onDidOpenApp", std::expected<void, Error>>{std::move(result)});
  }
  static AgentAction onDidGetAppURL(shared::CommandLineArgument argument, std::optional<URL> app) {
    return AgentAction(AC<"onDidGetAppURL", std::tuple<shared::CommandLineArgument, std::optional<URL>>>{
        {std::move(argument), std::move(app)}});
  }
  static AgentAction handleURL(std::optional<URL> url, shared::FlowType flow) {
    return AgentAction(AC<"handleURL", std::tuple<std::optional<URL>, shared::FlowType>>{{std::move(url), flow}});
  }
  static AgentAction handleURLHelper(URL url, std::vector<RunningApplication> list, shared::FlowType flow) {
    return AgentAction(AC<"handleURLHelper", std::tuple<URL, std::vector<RunningApplication>, shared::FlowType>>{
        {std::move(url), std::move(list), flow}});
  }
  static AgentAction handleURLResponseFromNotification(HandleURLResponseNotification answer) {
    return AgentAction(AC<"handleURLResponseFromNotification", HandleURLResponseNotification>{std::move(answer)});
  }
  static AgentAction onDidTellAppToContinue(bool value, URL url, shared::FlowType flow) {
    return AgentAction(AC<"onDidTellAppToContinue", std::tuple<bool, URL, shared::FlowType>>{{value, std::move(url), flow}});
  }
  static AgentAction handleEvent(EventDescriptor event) {
    return AgentAction(AC<"handleEvent", EventDescriptor>{std::move(event)});
  }
  static AgentAction requestTimedOut(PageWait wait) { return AgentAction(AC<"requestTimedOut", PageWait>{std::move(wait)}); }

  // The copy a log line shows: URLs without query and fragment (also inside the app's command
  // line), redirect and error texts of answers redacted.
  AgentAction redactedForLog() const;
};

inline constexpr std::string_view redactedText = "<redacted>";

}  // namespace agent

ARCHITECTURE_DISPLAY_NAME("BundleIDTag", agent::BundleIDTag);
ARCHITECTURE_DISPLAY_NAME("AgentBundleIDTag", agent::AgentBundleIDTag);
ARCHITECTURE_DISPLAY_NAME("WebServerPathTag", agent::WebServerPathTag);
ARCHITECTURE_DISPLAY_NAME("WebServerPortsTag", agent::WebServerPortsTag);
ARCHITECTURE_DISPLAY_NAME("AllowedOriginsTag", agent::AllowedOriginsTag);
ARCHITECTURE_DISPLAY_NAME("Server", agent::Server);
ARCHITECTURE_DISPLAY_NAME("Request", agent::Request);
ARCHITECTURE_DISPLAY_NAME("PageWait", agent::PageWait);
ARCHITECTURE_DISPLAY_NAME("NSRunningApplication", agent::RunningApplication);
ARCHITECTURE_DISPLAY_NAME("HandleURLResponseNotification", agent::HandleURLResponseNotification);
ARCHITECTURE_DISPLAY_NAME("AgentAction", agent::AgentAction);

template <>
struct architecture::ValueText<agent::Server> {
  static void write(TextWriter& out, const agent::Server&) { out.raw("Server"); }
};
template <>
struct architecture::ValueText<agent::HandleUrlRequest> {
  static void write(TextWriter& out, const agent::HandleUrlRequest& request) {
    out.raw("HandleUrlRequest(url: ").value(request.url).raw(")");
  }
};
template <>
struct architecture::ValueText<agent::PageWait> {
  static void write(TextWriter& out, const agent::PageWait& wait) { out.raw("PageWait(url: ").value(wait.url).raw(")"); }
};
template <>
struct architecture::ValueText<agent::Selector> {
  static void write(TextWriter& out, const agent::Selector& selector) { out.raw(selector.name); }
};
template <>
struct architecture::ValueText<agent::EventTarget*> {
  static void write(TextWriter& out, agent::EventTarget* target) { out.raw(target ? target->targetName() : "nil"); }
};
template <>
struct architecture::ValueText<agent::EventDescriptor> {
  static void write(TextWriter& out, const agent::EventDescriptor& event);
};
template <>
struct architecture::ValueText<agent::RunningApplication> {
  static void write(TextWriter& out, const agent::RunningApplication& app);
};
// An action prints as its case and payload; in a log line, the redacted copy does.
template <>
struct architecture::ValueText<agent::AgentAction> {
  static void write(TextWriter& out, const agent::AgentAction& action);
};
