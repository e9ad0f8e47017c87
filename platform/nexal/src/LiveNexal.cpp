/*
 * Builds a ready-to-use core from the app's settings. The settings are moved into one options
 * object, the process-wide GET function and the broker address from the build's info dictionary
 * are added, and LocalNexal::make turns the result into a core.
 */
#include "platform/nexal/LiveNexal.h"

#include "platform/foundation/InfoDictionary.h"
#include "platform/http/Http.h"

namespace platform::nexal {

// The function object is built on the first call, which C++ guards against racing threads, and the
// returned reference stays valid until the process exits.
const HttpGet& liveHttpGet() {
  static const HttpGet get = [](const std::string& url,
                                std::chrono::milliseconds timeout) -> std::expected<HttpResponse, std::string> {
    auto request = http::Request::get(url, {{"Accept", "application/json"}});
    request.connectTimeout = timeout;
    request.timeout = timeout;
    request.maxResponseBytes = 64 * 1024;
    auto response = http::liveClient()->send(request);
    if (!response) return std::unexpected(std::string(http::toString(response.error().kind)));
    return HttpResponse{response->status, std::move(response->body)};
  };
  return get;
}

std::shared_ptr<Nexal> Nexal::live(std::string appVersion, std::string appInstanceId,
                                   AuthenticationPromptHandler authenticationPrompt, AskToSignHandler askToSign,
                                   std::string deviceGatewayUrl, bool isProduction, LogSink with,
                                   std::filesystem::path storePath,
                                   std::function<std::optional<std::string>()> defaultProfile,
                                   std::string allowedOrigin) {
  LocalNexalOptions options;
  options.appVersion = std::move(appVersion);
  options.appInstanceId = std::move(appInstanceId);
  options.authenticationPrompt = std::move(authenticationPrompt);
  options.askToSign = std::move(askToSign);
  options.deviceGatewayUrl = std::move(deviceGatewayUrl);
  options.isProduction = isProduction;
  // The first core made for a store also gives this sink to the shared engine; later cores use
  // theirs through their own Config.
  options.log = std::move(with);
  options.storePath = std::move(storePath);
  options.httpGet = liveHttpGet();
  options.defaultProfile = std::move(defaultProfile);
  options.allowedOrigin = std::move(allowedOrigin);
  // The build's rendezvous broker (empty: transfers stay on this machine).
  if (const auto* value = foundation::InfoDictionary::find("CORVANE_RENDEZVOUS_URL")) {
    // A value that is not a string is passed over, and rendezvousUrl keeps its default.
    if (const auto* url = std::get_if<std::string>(value)) options.rendezvousUrl = *url;
  }
  return LocalNexal::make(std::move(options));
}

}  // namespace platform::nexal
