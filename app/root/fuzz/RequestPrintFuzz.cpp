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
  if ((data[0] / 6) % 4 == 3 && url.size() >= 8 && log.find(url) != std::string::npos) __builtin_trap();

  // Equality and hashing agree, also for texts that are not valid UTF-8.
  const app::root::Request same(app::root::nfc(url), shared::FlowType::unknown);
  if (!(same == request) || std::hash<app::root::Request>{}(same) != std::hash<app::root::Request>{}(request)) {
    __builtin_trap();
  }
  return 0;
}
