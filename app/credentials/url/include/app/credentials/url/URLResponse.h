#pragma once

#include <QDBusConnection>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/credentials/url/ResultHandler.h"
#include "shared/dbus/BusContract.h"

namespace app::credentials::url {

// Where the app's answers to the agent go: the bus, the agent's well-known name (its bundle
// identifier, also the interface called) and the programs its owner may be. A failed send is
// reported through `logError`, never with the URL or the redirect.
struct URLResponseChannel {
  QDBusConnection bus = QDBusConnection::sessionBus();
  std::string agentBundleIdentifier;
  shared::dbus::Peer agent;
  std::function<void(const std::string& line)> logError;

  // The session bus, the configured agent bundle identifier, the agent installed beside this
  // program, and the app's error log.
  static URLResponseChannel live();
};

// The channel the posting operations use: `live()` until one is put in place (tests, the app's
// start-up).
const URLResponseChannel& urlResponseChannel();
void setURLResponseChannel(std::optional<URLResponseChannel> channel);

// Calls the agent's "handleURLResponse" with the two entries "urlKey" (the URL of the request,
// unchanged) and `key` with `value`. The owner of the agent's name is checked first and the call
// goes to that owner alone; nothing is sent when the check fails. The call is asynchronous.
void postURLResponse(const std::string& url, const std::string& value, std::string_view key);
// "urlKey" and "redirectURLKey".
void postRedirectResponse(const std::string& url, const std::string& redirect);
// "urlKey" and "errorMessageKey".
void postErrorResponse(const std::string& url, const std::string& message);

// The answer to a request that ended well but gave the page nowhere to go.
inline constexpr const char* completedWithoutRedirect = "The request completed without a redirect.";

// The answer channel of a request from the agent for `url`: an error posts its description, a
// result with a redirect posts the redirect, a result without one posts
// `completedWithoutRedirect` (the page is answered whatever the outcome).
ResultHandler agentResultHandler(std::string url);

}  // namespace app::credentials::url
