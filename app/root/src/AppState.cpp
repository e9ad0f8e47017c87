/*
 * Turns the root state and its actions into text through a TextWriter, field by field, with nested
 * values passed to the same writer. The URL flow appears by case name alone. Actions that carry
 * URL text take a separate route when the writer is for the log, where that text is shortened
 * before it is written.
 */
#include "app/root/AppState.h"

#include "app/root/URLText.h"
#include "app/services/Redacted.h"

namespace app::root {

namespace {
// The URL flow in progress, by its case alone: its states carry the flow's own records, which
// their features print.
struct URLHandlerCase {
  // Held by reference, so the wrapper must not outlive the state it was built from; here it is a
  // temporary inside the field call.
  const std::optional<credentials::url::URLHandlerState>& state;
  void describe(architecture::TextWriter& out) const {
    if (!state) {
      out.raw("nil");
      return;
    }
    // Only the static caseName of the active alternative is read, so the payload never reaches the
    // output.
    std::visit([&](const auto& c) { out.raw(std::remove_cvref_t<decltype(c)>::caseName); },
               static_cast<const credentials::url::URLHandlerState::variant&>(*state));
  }
};
}  // namespace

void HandledRequest::describe(architecture::TextWriter& out) const {
  out.record("HandledRequest").field("url", services::Redacted{url}).field("pageStoppedWaiting", pageStoppedWaiting);
}

void ArrivingRequest::describe(architecture::TextWriter& out) const {
  out.record("ArrivingRequest").field("request", request).field("pageStoppedWaiting", pageStoppedWaiting);
}

void InitializedState::describe(architecture::TextWriter& out) const {
  out.record("Initialized")
      .field("appInstanceId", appInstanceId)
      .field("home", home)
      .field("remoteConfig", remoteConfig)
      .field("versionRetirement", versionRetirement)
      .field("urlHandler", URLHandlerCase{urlHandler})
      .field("errorReport", errorReport)
      .field("halvex", halvex)
      .field("autoUpdater", autoUpdater)
      .field("commandLineArgs", commandLineArgs)
      .field("commandLineRead", commandLineRead)
      .field("loginItemAwaitsCommandLine", loginItemAwaitsCommandLine)
      .field("shouldOpenApp", shouldOpenApp)
      .field("pendingURLs", pendingURLs)
      .field("arrivingURLs", arrivingURLs)
      .field("handledRequest", handledRequest)
      .field("recentlyUsedURLs", recentlyUsedURLs)
      .field("coreStart", coreStart);
}

std::string_view InitializedAction::caseName() const {
  return std::visit([](const auto& alternative) { return std::remove_cvref_t<decltype(alternative)>::caseName; },
                    static_cast<const variant&>(*this));
}

void InitializedAction::describe(architecture::TextWriter& out) const {
  if (out.forLog()) {
    if (const auto* arguments = std::get_if<RootCase<"handleURLFromCommandLineArguments", std::vector<std::string>>>(this)) {
      out.raw("handleURLFromCommandLineArguments(").raw(printedArguments(arguments->value, true)).raw(")");
      return;
    }
    if (const auto* url = std::get_if<RootCase<"handleSchemeURL", std::string>>(this)) {
      out.raw("handleSchemeURL(").value(urlForLog(url->value)).raw(")");
      return;
    }
    if (const auto* url = std::get_if<RootCase<"urlRequestEnded", std::string>>(this)) {
      out.raw("urlRequestEnded(").value(urlForLog(url->value)).raw(")");
      return;
    }
  }
  // Reached by the remaining cases, and by all of them when the writer is not for the log.
  services::writeWithSecrets(out, *this, {"pastedValue"});
}

}  // namespace app::root
