/*
 * Decides what the running app does across its features, from the arrival of a URL to the launch,
 * the app-level windows and the end of the process. Each action goes to a function that changes
 * the state at once and returns effects, whose answers come back as further actions. A URL from
 * any entrance becomes handleURL, is validated and joins pendingURLs; it is taken only while
 * state.urlHandler is empty, and passes a retirement check before the URL handler gets it. When a
 * flow ends, the handler is freed and the next pending request goes through handleURL again. The
 * launch runs from onInitialized through ready flags, clientStarted and appDelegate to the launch
 * effects.
 */
#include "app/root/AppLevel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Cases.h"
#include "app/credentials/core/TeskError.h"
#include "app/credentials/url/URLResponse.h"
#include "app/root/URLText.h"
#include "app/ui/LocalizedString.h"
#include "architecture/Scheduler.h"

namespace app::root {

namespace {

using architecture::Effect;
using architecture::Never;
using Initialized = AppAction::Initialized;
using shared::FlowType;
using shared::RuntimeError;
using shell::Current;
using shell::LogCategory;

// Default category of both log helpers below, so lines of the launch chain have to name their own.
constexpr auto urlCategory = LogCategory::registrationAndSigning;

// The lambdas that turn an effect's answer into an action use this too, so an answer re-enters the
// reducer under its case name.
template <architecture::CaseName Name, class... Args>
Initialized action(Args&&... args) {
  return cases::make<Name, Initialized>(std::forward<Args>(args)...);
}

// The one-value effect of a running-app action.
template <architecture::CaseName Name, class... Args>
InitializedEffect just(Args&&... args) {
  return InitializedEffect::value(action<Name>(std::forward<Args>(args)...));
}

// Wraps twice: the named home action goes inside the running app's home case, so it travels
// through the reducer tree and reaches the home feature like any other home action.
template <architecture::CaseName Name, class... Args>
InitializedEffect justHome(Args&&... args) {
  return just<"home">(cases::make<Name, profiles::home::HomeAction>(std::forward<Args>(args)...));
}

// An effect of Never has no value to emit, so the mapping only changes its type; that lets work
// without an answer be merged with effects that do answer.
InitializedEffect silent(const Effect<Never>& effect) { return effect.map<Initialized>(); }

// The merge of the effects in order, nested to the right: merge(a, merge(b, c)).
InitializedEffect mergeAll(std::vector<InitializedEffect> effects) {
  // Needs at least one effect, since back() of an empty vector is undefined; a caller that
  // collects effects conditionally must check first, as urlRequestEnded does.
  InitializedEffect result = std::move(effects.back());
  // With a, b and c the loop starts from c, forms merge(b, c) and then puts a in front. A single
  // effect skips the loop and is returned unchanged.
  for (auto it = effects.rbegin() + 1; it != effects.rend(); ++it) {
    result = InitializedEffect::merge(std::move(*it), std::move(result));
  }
  return result;
}

// The message is built when the helper is called, not when the effect runs, so counts in it are
// those of that moment in the reduction.
InitializedEffect logDefault(const std::string& message, LogCategory category = urlCategory) {
  return silent(Current().logging.logDefault(category, message));
}
InitializedEffect logError(const std::string& message, LogCategory category = urlCategory) {
  return silent(Current().logging.logError(category, message));
}

// Read from the state at the moment a toast is built, so a later configuration change affects only
// later toasts.
bool explicitToastCopy(const AppState::Initialized& state) {
  return state.remoteConfig.config.features.explicitToastErrorCopy.latest.isEnabled;
}

// An error toast from the bottom whose report button opens the app-level error report; shown
// without an error, it has no report button.
InitializedEffect errorToast(const std::string& message, const std::optional<RuntimeError>& error, bool explicitCopy) {
  // The toast's event brings the error back, and the mapped action re-enters this reducer, which
  // fills state.errorReport with it.
  return Current()
      .showErrorToast(message, shell::StartingPosition::fromBottom, error, explicitCopy)
      .map([](shell::ToastEvent event) {
        return action<"openErrorReportViewControllerWithError">(std::get<0>(event).value);
      });
}

std::string genericFailureMessage() { return ui::LocalizedString::registrationAndSigningGenericFailure().text(); }

// The flow type goes along as the report's one extra field, by its raw value: a pasted request is
// reported with "flow_type" set to its raw text.
InitializedEffect autoReport(const RuntimeError& error, FlowType flowType) {
  return silent(Current().errorReport.submitAutoReport(
      error, std::map<std::string, std::string>{{"flow_type", std::string(shared::rawValue(flowType))}}));
}

// Answers a request that goes no further, when somebody waits for it; emits nothing.
InitializedEffect answerDropped(const Request& request, const std::string& message) {
  // Requests made from a scheme URL or a pasted text carry no handler, so nobody has to be told.
  if (!request.resultHandler) return InitializedEffect::none();
  // The effect is named with the URL cut before its query, so that the sign-in's secrets stay out
  // of the name's arguments.
  return Effect<Never>::named({urlForLog(request.url), message}, "answerRequest(_:_:)",
                              [handler = *request.resultHandler, message](const auto&) {
                                // The handler and the message are captured as copies because the
                                // effect runs after the reducer has returned, when the request it
                                // was given may be gone.
                                handler(std::unexpected(RuntimeError::description(message)));
                              })
      .map<Initialized>();
}

// Validates the request's URL. A request somebody waits for is kept as arriving meanwhile, so that
// an end of its page that comes before it reaches the line still finds it.
InitializedEffect validate(AppState::Initialized& state, const Request& request) {
  // Recorded before the validation starts, so an answer that comes at once already finds the
  // entry; handleValidatedURL takes it out again.
  if (request.resultHandler) state.arrivingURLs.push_back(ArrivingRequest{request});
  // The request travels inside the callback by copy and returns with the result, so the answer
  // needs no lookup by URL.
  return Current().core.isValidURL(request.url).map([request](std::expected<bool, RuntimeError> result) {
    return action<"handleValidatedURL">(request, std::move(result));
  });
}

// ---- The URL cases ----

InitializedEffect agentLoginItem(const std::optional<shared::CommandLineArgument>& commandLineArgs) {
  return silent(Current().app.addAgentToLoginItems(commandLineArgs));
}

// Reads the parsed command line from the state, so the caller must store it there first; the raw
// arguments serve only the log line.
InitializedEffect requestFromCommandLine(const AppState::Initialized& state, const std::vector<std::string>& arguments) {
  const auto* url = state.commandLineArgs ? state.commandLineArgs->urlPayload() : nullptr;
  // Null covers both cases: no command line could be parsed, or it was parsed and holds no URL, as
  // in an ordinary launch.
  if (url == nullptr) {
    return logError("Unable to parse url from command line arguments: " + printedArguments(arguments, true));
  }
  const auto& [text, parsedFlowType] = *url;
  // Anybody can start the program with arguments: a URL from the command line never carries the
  // trust of the agent's local server.
  const FlowType flowType = parsedFlowType == FlowType::localhost ? FlowType::unknown : parsedFlowType;
  // The request gets a handler that answers the agent, so it is tracked as arriving during
  // validation and urlRequestEnded can still stop it.
  return just<"handleURL">(Request{text, flowType, answeringAgent(text)});
}

InitializedEffect handleURLFromCommandLineArguments(AppState::Initialized& state,
                                                    const std::vector<std::string>& arguments) {
  // Must come before requestFromCommandLine, which looks at the stored value and would otherwise
  // find no URL.
  state.commandLineArgs = shared::CommandLineArgument::parse(arguments);
  state.commandLineRead = true;
  InitializedEffect request = requestFromCommandLine(state, arguments);
  // The flag is set only when the launch effects have already run without the login item.
  // Otherwise launchWhenStarted will find commandLineRead true and include the item itself.
  if (!state.loginItemAwaitsCommandLine) return request;
  // Cleared before the effect is returned, so another command line cannot add the login item a
  // second time.
  state.loginItemAwaitsCommandLine = false;
  return InitializedEffect::merge(agentLoginItem(state.commandLineArgs), std::move(request));
}

// Without a URL the notification is only logged, in its log form; with one, the request keeps the
// notification's flow type and answers the agent.
InitializedEffect handleURLFromDistributedNotification(const credentials::url::HandleURLRequestNotification& n) {
  if (!n.url) {
    return logError("Unable to parse url from notification: " + architecture::describeForLog(n));
  }
  return just<"handleURL">(Request{*n.url, n.flowType, answeringAgent(*n.url)});
}

InitializedEffect handleValidatedURL(AppState::Initialized& state, const Request& request,
                                     const std::expected<bool, RuntimeError>& result) {
  // Only requests with a handler were entered in arrivingURLs, so the others skip the lookup.
  if (request.resultHandler) {
    // Matched by handler, because Request's own equality goes by URL alone and would mix up two
    // pages that wait for the same URL.
    const auto arriving = std::ranges::find_if(state.arrivingURLs, [&](const ArrivingRequest& a) {
      return a.request.resultHandler == request.resultHandler;
    });
    if (arriving != state.arrivingURLs.end()) {
      // Copied out before the erase, which invalidates the iterator.
      const bool stopped = arriving->pageStoppedWaiting;
      state.arrivingURLs.erase(arriving);
      // Its page was answered already: nothing is sent, nothing is shown.
      if (stopped) return logDefault("The page stopped waiting for a request on its way to the line: it is dropped.");
    }
  }
  // An error here means that the validation itself failed, which the person sees and a report
  // records. A plain false below means that the text is no valid URL, which is only logged and
  // answered.
  if (!result) {
    return mergeAll({errorToast(genericFailureMessage(), result.error(), explicitToastCopy(state)),
                     autoReport(result.error(), request.flowType),
                     answerDropped(request, result.error().localizedDescription())});
  }
  if (!*result) {
    return InitializedEffect::merge(logError(answer::invalidURL), answerDropped(request, answer::invalidURL));
  }
  // Built before the insert, so the counts leave out the request at hand: with an empty line and
  // two recent URLs it reads "Pending Urls: 0. Recently Used Urls: 2."
  const InitializedEffect pending =
      logDefault(fmt::format("Pending Urls: {}. Recently Used Urls: {}.", state.pendingURLs.size(),
                             state.recentlyUsedURLs.contents.size()));
  state.pendingURLs.insert(request);
  // The handler serves one request at a time. The new one stays in pendingURLs until the end of
  // the current flow calls handleNextPendingURL.
  if (state.urlHandler) {
    return InitializedEffect::merge(logDefault("Processing another Url."), pending);
  }
  // Never empty here, as the insert above leaves at least one member. It may be an older request
  // than the validated one: if A was waiting when B arrives, A is taken and B stays. From here on
  // the code must use next, not request.
  Request next = *state.pendingURLs.popFirst();
  // The pasteboard is cleared for the request that is taken, whichever arrived.
  InitializedEffect clipboard = clearClipboardIfCopied(next.flowType);
  // The handler has not been taken at this point, so after refusing the repeat the line simply
  // moves on. The error text holds the URL without its query, as it goes to the toast, the report
  // and the waiting party.
  if (state.recentlyUsedURLs.contains(next)) {
    const RuntimeError error = RuntimeError::description(answer::alreadyProcessed + urlForLog(next.url));
    return mergeAll({std::move(clipboard), logDefault("This request has already been processed"), pending,
                     errorToast(genericFailureMessage(), error, explicitToastCopy(state)),
                     autoReport(error, next.flowType), answerDropped(next, error.localizedDescription()),
                     handleNextPendingURL(state)});
  }
  // Remembered when taken, not when finished, so a URL whose flow failed is refused as well. It is
  // forgotten once 20 other URLs have been taken after it.
  state.recentlyUsedURLs.push(next);
  // Marks the handler as busy within this same reduction. Were it set only after the retirement
  // check, a second request validated meanwhile would be taken too.
  state.urlHandler = credentials::url::URLHandlerState::parsingURL();
  // Cleared first, so that a request nobody waits for does not inherit the record of an earlier
  // one.
  state.handledRequest.reset();
  if (next.resultHandler) state.handledRequest = HandledRequest{next.url};
  // The check's answer carries next along, so retirementCheckWithRequest continues with the
  // request taken here, even if others have joined the line since.
  return mergeAll({std::move(clipboard), justHome<"setShouldShowLoading">(),
                   logDefault("Processing Request: " + architecture::describeForLog(next)), pending,
                   Current().core.checkRetirement.map(
                       [next](std::optional<platform::nexal::CheckRetireResponse> response) {
                         return action<"retirementCheckWithRequest">(next, std::move(response));
                       })});
}

InitializedEffect retirementCheckWithRequest(AppState::Initialized& state, const Request& request,
                                             const std::optional<platform::nexal::CheckRetireResponse>& response) {
  // Only a definite retired answer stops the request; a missing response lets it go on, as does
  // one that says not retired.
  if (response && response->isRetired) {
    // The retirement notice blocks further work: the handler stays busy.
    state.versionRetirement = services::VersionRetirementState{*response, false};
    return answerDropped(request, answer::retired);
  }
  // Sent as an action and not applied here: the URL handler's own reducer does the work, on the
  // state set to parsingURL when the request was taken.
  return just<"urlHandler">(
      credentials::url::URLHandlerAction::handleURL(request.url, request.flowType, request.resultHandler));
}

// Counts down in steps of one second and then validates the request. With 2 ticks, the action
// returns after one second with 1, after another with 0, and validation starts.
InitializedEffect decrementTimeout(AppState::Initialized& state, const Request& request, std::int64_t ticks) {
  // A handler that is busy ends the countdown, checked again at each tick.
  if (state.urlHandler) return InitializedEffect::none();
  if (ticks <= 0) return validate(state, request);
  // Request, ticks and callback are copied into the scheduled work, which outlives this call; each
  // step schedules only the next one.
  return InitializedEffect([request, ticks](const InitializedEffect::Callback& callback) {
    architecture::Scheduler::main().perform(architecture::Scheduler::When::after(1.0), [request, ticks, callback] {
      callback(action<"decrementTimeout">(request, ticks - 1));
    });
  });
}

// The URL handler is free again.
void freeURLHandler(AppState::Initialized& state) {
  // Both fields go together: handledRequest describes the request the handler holds, and left
  // behind it would let urlRequestEnded mark one that is already over.
  state.urlHandler.reset();
  state.handledRequest.reset();
}

// Frees the URL handler at the end of a flow and takes the next pending request.
InitializedEffect endOfFlow(AppState::Initialized& state, InitializedEffect before) {
  // The handler has to be free before the next request's handleValidatedURL arrives, or that
  // request would find it busy and go back into the line.
  freeURLHandler(state);
  return InitializedEffect::merge(std::move(before), handleNextPendingURL(state));
}

// Adds the app-wide consequences of the handler's actions; the URL handler's own reducer runs
// earlier in the tree. Three kinds matter here: a failure, the registration window's actions and
// the authentication's actions.
InitializedEffect urlHandler(AppState::Initialized& state, const credentials::url::URLHandlerAction& handlerAction) {
  using credentials::url::URLHandlerAction;
  const auto updateProfiles = [] { return justHome<"updateProfiles">(); };
  const auto hideLoading = [] { return justHome<"unsetShouldShowLoading">(); };
  // Refreshes the profiles and takes the loading sign away: the shared beginning of a flow's end
  // after a failure or an authentication.
  const auto m0 = [&] { return InitializedEffect::merge(updateProfiles(), hideLoading()); };

  if (cases::is<"failure">(handlerAction)) {
    // The flow ended before a sign-in or registration started: free the handler and go on
    // with the next pending request.
    return endOfFlow(state, m0());
  }
  if (const auto* window = cases::get<"registerProfile">(handlerAction)) {
    using profiles::registration::RegisterProfileAction;
    // Success does not free the handler, because the window is still open; its dismissal does
    // that.
    if (const auto* success = cases::get<"onRegistrationSuccess">(*window)) {
      const auto switched = justHome<"profileSwitched">(success->profile);
      // A profile with a login address leads to the login button's popover, shown one second
      // later; one without it leads to the set-up popover.
      if (success->profile.loginURI) {
        return InitializedEffect::merge(
            switched, justHome<"showLoginButtonPopover">().observe(architecture::Scheduler::main(),
                                                                  architecture::Scheduler::When::after(1.0)));
      }
      return InitializedEffect::merge(
          switched, justHome<"setUpPopover">(profiles::home::SetUpPopoverAction::registrationSucceeded));
    }
    // The window is on screen now, so the loading sign goes and the set-up popover starts afresh.
    if (cases::is<"viewDidLoad">(*window)) {
      return InitializedEffect::merge(hideLoading(),
                                      justHome<"setUpPopover">(profiles::home::SetUpPopoverAction::reset));
    }
    // The dismissal ends the flow whether or not the registration succeeded, so this is the one
    // place in this branch where the next request is taken.
    if (cases::is<"didDismissViewController">(*window)) {
      freeURLHandler(state);
      return InitializedEffect::merge(updateProfiles(), handleNextPendingURL(state));
    }
    return InitializedEffect::none();
  }
  if (const auto* authentication = cases::get<"authentication">(handlerAction)) {
    // The loading sign goes as soon as there is a result, but the handler stays taken until
    // endAuthentication.
    if (cases::is<"onAuthResult">(*authentication)) return hideLoading();
    const auto* end = cases::get<"endAuthentication">(*authentication);
    if (end == nullptr) return InitializedEffect::none();
    const auto& [result, flowType] = *end;
    // Freed ahead of the branches, since each of the outcomes below ends the flow and goes on with
    // the line.
    freeURLHandler(state);
    if (cases::is<"profile">(result)) {
      return InitializedEffect::merge(
          m0(), InitializedEffect::merge(justHome<"setShouldShowAlert">(flowType), handleNextPendingURL(state)));
    }
    // The toast shows the message chosen from the structured form of the error text, while its
    // report button and the automatic report keep the error as received.
    if (const auto* error = cases::get<"error">(result)) {
      const auto structured = credentials::core::TeskError::parseStructuredError(error->localizedDescription());
      const std::string message = credentials::core::structuredErrorMessage(structured).text();
      return InitializedEffect::merge(m0(), mergeAll({errorToast(message, *error, explicitToastCopy(state)),
                                                      autoReport(*error, flowType), handleNextPendingURL(state)}));
    }
    if (cases::is<"pageStoppedWaiting">(result)) {
      // Nothing failed that a report could help with: the person is told to start again, and the
      // toast has no report button.
      return InitializedEffect::merge(
          m0(), InitializedEffect::merge(errorToast(ui::LocalizedString::signingPageStoppedWaiting().text(), std::nullopt,
                                                    explicitToastCopy(state)),
                                         handleNextPendingURL(state)));
    }
    // Other outcomes need no message: the screen is refreshed and the line moves on.
    return InitializedEffect::merge(m0(), handleNextPendingURL(state));
  }
  return InitializedEffect::none();
}

// The agent answered the page of a request itself (its time-out or its stop), or the agent's
// connection has gone: nobody waits for that request's answer any more. One on its way to the line
// is dropped when it gets there; one still in line is dropped; the one being handled is marked,
// so that its outcome is not shown as done, and its consent prompt, if shown, closes as a decline.
InitializedEffect urlRequestEnded(AppState::Initialized& state, const std::string& url) {
  // One URL may match in several places at once, so all three are searched and each match adds its
  // own log line. URLs are compared as written here.
  std::vector<InitializedEffect> effects;
  for (ArrivingRequest& arriving : state.arrivingURLs) {
    // An entry already marked is passed over, so a repeated end neither logs nor changes anything
    // for it. The entry itself stays until its validation answers.
    if (arriving.request.url != url || arriving.pageStoppedWaiting) continue;
    arriving.pageStoppedWaiting = true;
    effects.push_back(logDefault("The page stopped waiting for a request on its way to the line: it will be dropped."));
  }
  // members() yields a separate vector, so removing from the line inside the loop does not disturb
  // the iteration.
  for (const Request& waiting : state.pendingURLs.members()) {
    // A request without a handler, such as a pasted one with the same URL, is nobody's page and
    // keeps its place.
    if (waiting.url != url || !waiting.resultHandler) continue;
    state.pendingURLs.remove(waiting);
    effects.push_back(logDefault("The page stopped waiting for a request still in line: it is dropped."));
  }
  // The request is marked and not freed: the flow still has to end through the URL handler's own
  // actions, which then free it.
  if (state.handledRequest && state.handledRequest->url == url && !state.handledRequest->pageStoppedWaiting) {
    state.handledRequest->pageStoppedWaiting = true;
    effects.push_back(logDefault("The page stopped waiting for the request being handled: its outcome will not be "
                                 "shown as done."));
    // The prompt is closed only if the handler has reached authentication, and for this very URL;
    // in any other stage the pointer is null and the mark alone remains.
    const auto* authentication = state.urlHandler ? cases::get<"authentication">(*state.urlHandler) : nullptr;
    if (authentication != nullptr && authentication->url == url) effects.push_back(silent(Current().closeAuthenticationPrompt));
  }
  // Keeps the empty list away from mergeAll. It is reached, for example, when the request's flow
  // ended before its page did.
  if (effects.empty()) return logDefault("The page of a request stopped waiting; no request of it is left here.");
  return mergeAll(std::move(effects));
}

// ---- The launch chain and the app's life ----

// The posture dictionary as the crash reporter's set-up takes it.
halvex::LooseValue looseValue(const nlohmann::json& json) {
  // Converts recursively, so lists and dictionaries may be nested. Signed, unsigned and floating
  // numbers keep separate types: 18446744073709551615 fits only the unsigned one and stays exact.
  switch (json.type()) {
    case nlohmann::json::value_t::boolean: return json.get<bool>();
    case nlohmann::json::value_t::number_integer: return json.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return json.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return json.get<double>();
    case nlohmann::json::value_t::string: return json.get<std::string>();
    case nlohmann::json::value_t::array: {
      halvex::LooseList list;
      for (const auto& item : json) list.push_back(looseValue(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      halvex::LooseDictionary dictionary;
      for (const auto& [key, item] : json.items()) dictionary.emplace(key, looseValue(item));
      return dictionary;
    }
    // Null, and kinds with no loose counterpart such as binary data, become a null value, so their
    // key is kept.
    default: return nullptr;
  }
}

// The top level must be an object to have keys; anything else gives an empty set of properties.
shell::Properties postureProperties(const nlohmann::json& json) {
  shell::Properties properties;
  if (json.is_object()) {
    for (const auto& [key, item] : json.items()) properties.emplace(key, looseValue(item));
  }
  return properties;
}

// XCTest sets this variable in the processes it runs tests in; its presence counts, not its value.
bool underTestHarness() { return std::getenv("XCTestConfigurationFilePath") != nullptr; }

InitializedEffect remoteConfig(AppState::Initialized& state, const services::RemoteConfigAction& configAction) {
  // The other remote-configuration actions are handled by their feature's reducers and have no
  // effect on the launch.
  if (!cases::is<"flagsReady">(configAction)) return InitializedEffect::none();
  // The flags may become ready again later (a new data file); the core and the launch effects
  // start once.
  if (state.coreStart != CoreStart::notStarted) return InitializedEffect::none();
  // Set before the core answers, so flags that become ready again during the start do not start it
  // twice.
  state.coreStart = CoreStart::starting;
  return InitializedEffect::merge(
      logDefault("Rust Core is enabled", LogCategory::rustCore),
      Current().core.initializeCore.map(
          [](std::expected<void, RuntimeError> result) { return action<"clientStarted">(std::move(result)); }));
}

InitializedEffect clientStarted(AppState::Initialized& state, const std::expected<void, RuntimeError>& result) {
  if (!result) {
    // A failed start does not count as a start; the reason is logged and the app is told to exit.
    state.coreStart = CoreStart::notStarted;
    return InitializedEffect::merge(logDefault(result.error().localizedDescription(), LogCategory::other),
                                    silent(Current().exit));
  }
  state.coreStart = CoreStart::started;
  // The delegate is asked for only after the core has started, and its arrival as an action sets
  // off the launch effects.
  return Current().appDelegate.map([](shell::AppDelegate* delegate) { return action<"appDelegate">(delegate); });
}

}  // namespace

namespace {

// The launch effects; without `loginItemFor`, all but the agent's login item.
InitializedEffect launch(shell::AppDelegate* delegate, const std::optional<shared::CommandLineArgument>* loginItemFor) {
  // Two kinds of absence differ here: a null pointer leaves the login item out, while a pointer to
  // an empty optional runs it for a launch without a command line.
  const auto& current = Current();
  // The observer is handed over as a weak pointer, so observing does not keep the delegate alive;
  // with no delegate it is an empty one. The answers return as halvex, which sets up the crash
  // reporter, and as retirementCheck.
  return mergeAll({
      silent(current.setup.initializeAnalytics),
      silent(current.analyticsTrack(services::Analytics::Event::appProcessStarted())),
      loginItemFor != nullptr ? agentLoginItem(*loginItemFor) : InitializedEffect::none(),
      silent(current.app.observeDistributedNotification(
          delegate != nullptr ? std::weak_ptr<shell::URLRequestObserver>(delegate->weak_from_this())
                              : std::weak_ptr<shell::URLRequestObserver>(),
          shell::AppDelegate::handleURLFromDistributedNotificationSelector())),
      current.core.getHalvexAsDictionary.map([](std::expected<nlohmann::json, halvex::HalvexError> result) {
        return action<"halvex">(std::move(result));
      }),
      current.core.checkRetirement.map([](std::optional<platform::nexal::CheckRetireResponse> response) {
        return action<"retirementCheck">(std::move(response));
      }),
      justHome<"updateProfiles">(),
      silent(current.halvex.startNetworkTypeUpdates),
  });
}

// The launch needs the command line for the agent's login item: a launch by the user restarts the
// agent, a launch by the agent leaves it running. When the core starts before the delegate's
// command line has been read, every other launch effect runs now and the login item when the
// command line arrives.
InitializedEffect launchWhenStarted(AppState::Initialized& state, shell::AppDelegate* delegate) {
  if (state.commandLineRead) return launchEffects(delegate, state.commandLineArgs);
  // Read by handleURLFromCommandLineArguments, which then adds the one effect left out here.
  state.loginItemAwaitsCommandLine = true;
  return launch(delegate, nullptr);
}

}  // namespace

// The full set, login item included, even when commandLineArgs is empty; call it only once the
// command line is known.
InitializedEffect launchEffects(shell::AppDelegate* delegate,
                                const std::optional<shared::CommandLineArgument>& commandLineArgs) {
  return launch(delegate, &commandLineArgs);
}

// Removes the request from the line and sends it through handleURL, so it is validated a second
// time and meanwhile tracked as arriving if somebody waits for it. Callers free the handler first
// or know it to be free.
InitializedEffect handleNextPendingURL(AppState::Initialized& state) {
  auto next = state.pendingURLs.popFirst();
  if (!next) return logDefault("No pending URLs to handle");
  Request request = std::move(*next);
  // Counted after the removal: with three requests waiting, the line says that 2 URLs are left.
  return InitializedEffect::merge(
      logDefault(fmt::format("Handling next URL. {} URLs left to handle", state.pendingURLs.size())),
      just<"handleURL">(std::move(request)));
}

InitializedEffect clearClipboardIfCopied(FlowType flowType) {
  // Requests made from a pasted text have FlowType::copy; for other flows the pasteboard is left
  // alone.
  if (shared::rawValue(flowType) != "copy") return InitializedEffect::none();
  return silent(Current().clearClipboard);
}

Request::ResultHandler answeringAgent(const std::string& url) {
  return credentials::url::agentResultHandler(url);
}

const AppLevelReducer& appLevelReducer() {
  // Built once and without captures: what it remembers lives in the state, and its dependencies
  // come from Current() at each call, not from the environment parameter. An action is exactly one
  // case, so the order of the tests does not matter.
  static const AppLevelReducer reducer([](AppState::Initialized& state, const Initialized& a,
                                          const shell::LegacyEnvironment&) -> InitializedEffect {
    if (const auto* arguments = cases::get<"handleURLFromCommandLineArguments">(a)) {
      return handleURLFromCommandLineArguments(state, *arguments);
    }
    if (const auto* n = cases::get<"handleURLFromDistributedNotification">(a)) {
      return handleURLFromDistributedNotification(*n);
    }
    if (const auto* url = cases::get<"handleSchemeURL">(a)) {
      return just<"handleURL">(Request{*url, schemeURLFlowType(*url)});
    }
    // Two layers: the pointer says that the action is pastedValue, the optional inside says
    // whether the pasteboard held a text.
    if (const auto* pasted = cases::get<"pastedValue">(a)) {
      if (!*pasted) return logDefault("No pasted value found");
      return just<"handleURL">(Request{**pasted, FlowType::copy});
    }
    if (const auto* request = cases::get<"handleURL">(a)) return validate(state, *request);
    if (const auto* validated = cases::get<"handleValidatedURL">(a)) {
      const auto& [request, result] = *validated;
      return handleValidatedURL(state, request, result);
    }
    if (const auto* check = cases::get<"retirementCheckWithRequest">(a)) {
      const auto& [request, response] = *check;
      return retirementCheckWithRequest(state, request, response);
    }
    if (const auto* tick = cases::get<"decrementTimeout">(a)) {
      const auto& [request, ticks] = *tick;
      return decrementTimeout(state, request, ticks);
    }
    if (const auto* handlerAction = cases::get<"urlHandler">(a)) return urlHandler(state, *handlerAction);
    if (const auto* ended = cases::get<"urlRequestEnded">(a)) return urlRequestEnded(state, *ended);

    if (cases::is<"onInitialized">(a)) {
      // Leaving here keeps the remote configuration from being started, and with it the core and
      // the launch effects that wait for its flags.
      if (underTestHarness()) return InitializedEffect::none();
      return just<"remoteConfig">(services::RemoteConfigAction::start());
    }
    if (const auto* configAction = cases::get<"remoteConfig">(a)) return remoteConfig(state, *configAction);
    if (const auto* started = cases::get<"clientStarted">(a)) return clientStarted(state, *started);
    if (const auto* delegate = cases::get<"appDelegate">(a)) return launchWhenStarted(state, *delegate);
    if (const auto* posture = cases::get<"halvex">(a)) {
      // Without the posture dictionary the crash reporter is not set up; the error is only logged.
      if (!*posture) return logError(posture->error().text(), LogCategory::other);
      return silent(Current().setup.initializeSentry(postureProperties(**posture)));
    }
    if (const auto* response = cases::get<"retirementCheck">(a)) {
      // This check belongs to no request, so there is nobody to answer. It can only raise the
      // notice: a later answer that says not retired leaves it in place.
      if (*response && (*response)->isRetired) {
        state.versionRetirement = services::VersionRetirementState{**response, false};
      }
      return InitializedEffect::none();
    }
    if (const auto* error = cases::get<"openErrorReportViewControllerWithError">(a)) {
      // Replaces any report already open. The new one keeps the error's localized description
      // only.
      state.errorReport =
          services::ErrorReportState::with(services::ErrorReportState::Mode::error(RuntimeError::description(error->localizedDescription())));
      return just<"remoteConfigTracking">(
          services::RemoteConfigTrackingAction::track(services::RemoteConfigEvent::reportErrorToastButtonTapped));
    }
    if (const auto* report = cases::get<"errorReport">(a)) {
      if (cases::is<"didDismissViewController">(*report)) state.errorReport.reset();
      return InitializedEffect::none();
    }
    if (cases::is<"openApp">(a)) {
      // Raised for a moment only: the follow-up action lowers it, so that the next openApp is
      // again a change from false to true.
      state.shouldOpenApp = true;
      return just<"clearOpenAppFlag">();
    }
    if (cases::is<"clearOpenAppFlag">(a)) {
      state.shouldOpenApp = false;
      return InitializedEffect::none();
    }
    if (cases::is<"appShown">(a)) {
      // Runs whenever the app is shown, so a retirement or a newly copied URL is noticed without a
      // restart; the pasted text then takes the same path as other URLs.
      return mergeAll({silent(Current().analyticsTrack(services::Analytics::Event::appOpened())),
                       Current().core.checkRetirement.map(
                           [](std::optional<platform::nexal::CheckRetireResponse> response) {
                             return action<"retirementCheck">(std::move(response));
                           }),
                       Current().pastedValue.map([](std::optional<std::string> text) {
                         return action<"pastedValue">(std::move(text));
                       })});
    }
    if (cases::is<"appHidden">(a)) {
      return InitializedEffect::merge(
          silent(Current().analyticsTrack(services::Analytics::Event::appClosed())),
          InitializedEffect::merge(justHome<"setSideMenuNeedsReset">(), justHome<"unsetShouldShowAlert">()));
    }
    if (cases::is<"appTerminated">(a)) {
      // Stops the remote configuration that onInitialized started.
      return InitializedEffect::merge(silent(Current().analyticsTrack(services::Analytics::Event::appProcessEnded())),
                                      just<"remoteConfig">(services::RemoteConfigAction::stop()));
    }
    // home, versionRetirement, halvex_v2, remoteConfigTracking: their features' reducers.
    return InitializedEffect::none();
  });
  return reducer;
}

}  // namespace app::root
