// The log rendering of requests and of the root actions that carry URLs and pasted text: whatever
// the bytes, a log line never shows the URL's query or fragment, nor the pasted text, while the
// full rendering keeps them. The first byte picks the flow type and the action.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/root/AppState.h"
#include "app/root/URLText.h"
#include "app/services/Redacted.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto flowType = static_cast<shared::FlowType>(data[0] % 6);
  const app::root::Request request(url, flowType);
  using A = app::root::InitializedAction;
  A action = A::make<"handleURL">(request);
  switch ((data[0] / 6) % 4) {
    case 1: action = A::make<"handleSchemeURL">(url); break;
    case 2: action = A::make<"handleURLFromCommandLineArguments">(std::vector<std::string>{"/app", "url", url, "copy"}); break;
    case 3: action = A::make<"pastedValue">(std::optional<std::string>(url)); break;
    default: break;
  }
  const std::string log = architecture::describeForLog(app::root::AppAction::onInitialized(action));
  // The full rendering (effect labels) must print too.
  const std::string full = architecture::describe(app::root::AppAction::onInitialized(action));
  if (full.empty()) __builtin_trap();

  // What the log may show of the URL: the part before its query and fragment, and no more.
  // (A process argument counts as a URL when it holds "://".)
  const bool checked = (data[0] / 6) % 4 != 2 || url.find("://") != std::string::npos;
  const auto secretAt = url.find_first_of("?#");
  if (checked && secretAt != std::string::npos) {
    const std::string_view secret = std::string_view(url).substr(secretAt);
    if (secret.size() >= 8 && log.find(secret) != std::string::npos) __builtin_trap();
  }
  // Pasted text shows only its length: the log line is the one for any other text, with that
  // text's length marker in place of this one's. (Comparing whole lines, not searching for the
  // text, since a text such as "(<redact" can be part of the marker itself.)
  if ((data[0] / 6) % 4 == 3) {
    const std::string standIn = "x";
    const std::string standInLog = architecture::describeForLog(app::root::AppAction::onInitialized(
        A::make<"pastedValue">(std::optional<std::string>(standIn))));
    const std::string standInMarker = app::services::redactedLength(standIn);
    const auto at = standInLog.find(standInMarker);
    if (at == std::string::npos) __builtin_trap();
    std::string expected = standInLog;
    expected.replace(at, standInMarker.size(), app::services::redactedLength(url));
    if (log != expected) __builtin_trap();
  }

  // Equality and hashing agree, also for texts that are not valid UTF-8.
  const app::root::Request same(app::root::nfc(url), shared::FlowType::unknown);
  if (!(same == request) || std::hash<app::root::Request>{}(same) != std::hash<app::root::Request>{}(request)) {
    __builtin_trap();
  }
  return 0;
}
