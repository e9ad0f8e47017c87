#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/credentials/url/HandleURLRequestNotification.h"
#include "app/credentials/url/URLHandler.h"
#include "app/posture/Halvex.h"
#include "app/profiles/home/Home.h"
#include "app/root/AppInstanceId.h"
#include "app/root/CasePathNamed.h"
#include "app/root/Request.h"
#include "app/root/UniqueQueue.h"
#include "app/services/ErrorReport.h"
#include "app/services/RemoteConfig.h"
#include "app/services/RemoteConfigTracking.h"
#include "app/services/Version.h"
#include "app/services/VersionRetirement.h"
#include "architecture/CasePath.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/ValueText.h"
#include "halvex/HalvexError.h"
#include "platform/nexal/Nexal.h"
#include "platform/nexal/NexalText.h"
#include "shared/CommandLine.h"
#include "shared/RuntimeError.h"

namespace app::shell {
class AppDelegate;
}

namespace app::root {

template <architecture::CaseName Name, class Payload = void>
using RootCase = architecture::Case<Name, Payload>;

// Whether the credential core has been started: the launch chain starts it once, on the first
// time the flags become ready, and never again in this run.
enum class CoreStart : std::uint8_t { notStarted, starting, started };

// A request the URL handler has taken whose answer somebody waits for (the agent's page): its
// URL, and whether that page has stopped waiting meanwhile (the agent answered it itself).
struct HandledRequest {
  std::string url;
  bool pageStoppedWaiting = false;

  friend bool operator==(const HandledRequest&, const HandledRequest&) = default;
  // The URL carries the sign-in's query: it prints as its length.
  void describe(architecture::TextWriter& out) const;
};

// A request on its way to the line (its URL is being validated) whose answer somebody waits
// for, and whether that page stopped waiting meanwhile: then it goes no further.
struct ArrivingRequest {
  Request request;
  bool pageStoppedWaiting = false;

  friend bool operator==(const ArrivingRequest&, const ArrivingRequest&) = default;
  void describe(architecture::TextWriter& out) const;
};

// The running app: every feature's state. (`AppState::Initialized`.)
struct InitializedState {
  using Request = root::Request;

  AppInstanceId appInstanceId;
  profiles::home::HomeState home;
  services::RemoteConfigState remoteConfig;
  std::optional<services::VersionRetirementState> versionRetirement;
  std::optional<credentials::url::URLHandlerState> urlHandler;
  std::optional<services::ErrorReportState> errorReport;
  posture::HalvexState halvex;
  // The update check's delegate, shared by reference; made once at start-up.
  std::shared_ptr<services::AutoUpdater> autoUpdater = std::make_shared<services::AutoUpdater>();
  std::optional<shared::CommandLineArgument> commandLineArgs;
  // Whether the delegate's command line has been read. It arrives once, after launch, and may come
  // after the credential core has started.
  bool commandLineRead = false;
  // The launch effects ran before the command line was read: the agent's login item waits for it,
  // as a launch by the agent must not restart the agent that waits for this app.
  bool loginItemAwaitsCommandLine = false;
  bool shouldOpenApp = false;
  // Accepted requests waiting for the URL handler: unique by URL, taken first in, first out.
  RequestSet pendingURLs;
  // Requests somebody waits for that are being validated, on their way to the line.
  std::vector<ArrivingRequest> arrivingURLs;
  // The request the URL handler has taken, while it has one and somebody waits for its answer.
  std::optional<HandledRequest> handledRequest;
  // The last requests handed to the URL handler, for refusing repeats.
  UniqueQueue<Request> recentlyUsedURLs{{}, 20};
  CoreStart coreStart = CoreStart::notStarted;

  void describe(architecture::TextWriter& out) const;
};

// The root state: starting up, or running.
struct AppState : std::variant<RootCase<"onInitialized", InitializedState>, RootCase<"initializing">> {
  using Initialized = InitializedState;
  using OnInitialized = RootCase<"onInitialized", InitializedState>;
  using Initializing = RootCase<"initializing">;
  using variant::variant;

  // The root store starts here.
  AppState() : variant(Initializing{}) {}
  static AppState initializing() { return AppState(); }
  static AppState onInitialized(InitializedState state) { return AppState(OnInitialized{std::move(state)}); }

  // The running state, while there is one (every feature is attached through this path).
  static architecture::CasePath<AppState, InitializedState> onInitializedPath() {
    return architecture::casePath<AppState, OnInitialized>();
  }
};

// The start-up actions. (`AppAction::Initializing`.)
struct InitializingAction
    : std::variant<RootCase<"onInitialized", AppInstanceId>, RootCase<"appInstanceIdFetched", std::optional<AppInstanceId>>,
                   RootCase<"appInstanceIdGenerated", AppInstanceId>, RootCase<"appInstanceId", AppInstanceId>,
                   RootCase<"initialize">> {
  using variant::variant;

  template <architecture::CaseName Name>
  static InitializingAction make() {
    return InitializingAction(RootCase<Name>{});
  }
  template <architecture::CaseName Name, class Payload>
  static InitializingAction make(Payload payload) {
    return InitializingAction(RootCase<Name, Payload>{std::move(payload)});
  }
  // The extract and embed pair of a case by name: InitializingAction::path<"appInstanceId">().
  template <architecture::CaseName Name>
  static auto path() {
    return casePathNamed<InitializingAction, Name>();
  }
};

// Everything after start-up: the 20 cases that carry data, then the 7 that carry none
// (`remoteConfigTracking`, whose one event carries nothing, first among them).
// (`AppAction::Initialized`.)
struct InitializedAction
    : std::variant<
          RootCase<"home", profiles::home::HomeAction>, RootCase<"remoteConfig", services::RemoteConfigAction>,
          RootCase<"versionRetirement", services::VersionRetirementAction>,
          RootCase<"urlHandler", credentials::url::URLHandlerAction>, RootCase<"appDelegate", shell::AppDelegate*>,
          RootCase<"handleURLFromCommandLineArguments", std::vector<std::string>>,
          RootCase<"handleURLFromDistributedNotification", credentials::url::HandleURLRequestNotification>,
          RootCase<"handleSchemeURL", std::string>, RootCase<"handleURL", Request>,
          RootCase<"handleValidatedURL", std::tuple<Request, std::expected<bool, shared::RuntimeError>>>,
          RootCase<"pastedValue", std::optional<std::string>>,
          RootCase<"retirementCheck", std::optional<platform::nexal::CheckRetireResponse>>,
          RootCase<"retirementCheckWithRequest", std::tuple<Request, std::optional<platform::nexal::CheckRetireResponse>>>,
          RootCase<"halvex", std::expected<nlohmann::json, halvex::HalvexError>>,
          RootCase<"halvex_v2", posture::HalvexAction>, RootCase<"clientStarted", std::expected<void, shared::RuntimeError>>,
          RootCase<"openErrorReportViewControllerWithError", shared::RuntimeError>,
          RootCase<"errorReport", services::ErrorReportAction>,
          RootCase<"decrementTimeout", std::tuple<Request, std::int64_t>>, RootCase<"urlRequestEnded", std::string>,
          RootCase<"onInitialized">,
          RootCase<"remoteConfigTracking", services::RemoteConfigTrackingAction>, RootCase<"openApp">,
          RootCase<"clearOpenAppFlag">, RootCase<"appShown">, RootCase<"appHidden">, RootCase<"appTerminated">> {
  using variant::variant;

  template <architecture::CaseName Name>
  static InitializedAction make() {
    return InitializedAction(RootCase<Name>{});
  }
  template <architecture::CaseName Name, class Payload>
  static InitializedAction make(Payload payload) {
    return InitializedAction(CaseNamed<InitializedAction, Name>{std::move(payload)});
  }
  // The extract and embed pair of a case by name: InitializedAction::path<"home">().
  template <architecture::CaseName Name>
  static auto path() {
    return casePathNamed<InitializedAction, Name>();
  }

  // The case name (what a log line about the action starts with).
  std::string_view caseName() const;

  // Prints as case(payload). In a log line URLs show neither query nor fragment (also inside the
  // process arguments and requests), and pasted texts, codes and feedback texts only their length.
  void describe(architecture::TextWriter& out) const;
};

// The root action.
struct AppAction : std::variant<RootCase<"initializing", InitializingAction>, RootCase<"onInitialized", InitializedAction>> {
  using Initializing = InitializingAction;
  using Initialized = InitializedAction;
  using variant::variant;

  static AppAction initializing(InitializingAction action) {
    return AppAction(RootCase<"initializing", InitializingAction>{std::move(action)});
  }
  static AppAction onInitialized(InitializedAction action) {
    return AppAction(RootCase<"onInitialized", InitializedAction>{std::move(action)});
  }

  static architecture::CasePath<AppAction, InitializingAction> initializingPath() {
    return architecture::casePath<AppAction, RootCase<"initializing", InitializingAction>>();
  }
  static architecture::CasePath<AppAction, InitializedAction> onInitializedPath() {
    return architecture::casePath<AppAction, RootCase<"onInitialized", InitializedAction>>();
  }
  // The path from the root action to one running-app case: AppAction::initialized<"home">().
  template <architecture::CaseName Name>
  static auto initialized() {
    return onInitializedPath().appending(InitializedAction::path<Name>());
  }
};

static_assert(std::variant_size_v<InitializingAction::variant> == 5, "start-up has 5 actions");
static_assert(std::variant_size_v<InitializedAction::variant> == 27, "the running app has 27 actions");

constexpr std::string_view caseName(CoreStart start) {
  switch (start) {
    case CoreStart::notStarted: return "notStarted";
    case CoreStart::starting: return "starting";
    case CoreStart::started: return "started";
  }
  return "unknown";
}

}  // namespace app::root

ARCHITECTURE_DISPLAY_NAME("CoreStart", app::root::CoreStart);
ARCHITECTURE_DISPLAY_NAME("HandledRequest", app::root::HandledRequest);
ARCHITECTURE_DISPLAY_NAME("ArrivingRequest", app::root::ArrivingRequest);
ARCHITECTURE_DISPLAY_NAME("Initialized", app::root::InitializedState);
ARCHITECTURE_DISPLAY_NAME("AppState", app::root::AppState);
ARCHITECTURE_DISPLAY_NAME("Initializing", app::root::InitializingAction);
ARCHITECTURE_DISPLAY_NAME("Initialized", app::root::InitializedAction);
ARCHITECTURE_DISPLAY_NAME("AppAction", app::root::AppAction);
ARCHITECTURE_DISPLAY_NAME("AutoUpdater", app::services::AutoUpdater);

template <>
struct architecture::ValueText<app::root::CoreStart> {
  static void write(TextWriter& out, app::root::CoreStart start) { out.raw(app::root::caseName(start)); }
};
template <>
struct architecture::ValueText<std::shared_ptr<app::services::AutoUpdater>> {
  static void write(TextWriter& out, const std::shared_ptr<app::services::AutoUpdater>& updater) {
    out.raw(updater ? "AutoUpdater" : "nil");
  }
};
template <>
struct architecture::ValueText<app::shell::AppDelegate*> {
  static void write(TextWriter& out, app::shell::AppDelegate* delegate) { out.raw(delegate ? "AppDelegate" : "nil"); }
};
template <>
struct architecture::ValueText<halvex::HalvexError> {
  static void write(TextWriter& out, const halvex::HalvexError& error) {
    out.raw("description(").value(error.text()).raw(")");
  }
};
// The posture dictionary: its JSON text; in a log line only how many entries it has (it names
// the machine, its user and its serial number).
template <>
struct architecture::ValueText<nlohmann::json> {
  static void write(TextWriter& out, const nlohmann::json& json) {
    if (out.forLog()) {
      out.raw("<").raw(std::to_string(json.size())).raw(" entries>");
    } else {
      out.raw(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
};
