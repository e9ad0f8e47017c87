#include "app/credentials/url/URLResponse.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>

#include <mutex>

#include "app/credentials/url/AwaitedAnswers.h"
#include "app/shell/AppEnvironment.h"
#include "app/shell/LegacyEnvironment.h"
#include "shared/Config.h"

namespace app::credentials::url {

namespace dbus = shared::dbus;

URLResponseChannel URLResponseChannel::live() {
  URLResponseChannel channel;
  channel.bus = QDBusConnection::sessionBus();
  channel.agentBundleIdentifier = shared::configValue(shared::ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT);
  channel.agent = dbus::Peer{{shell::installedAgentExecutable(dbus::selfExecutable())}};
  channel.logError = [](const std::string& line) {
    shell::Current().logging.logError(shell::LogCategory::registrationAndSigning, line).run([](architecture::Never) {});
  };
  return channel;
}

namespace {

std::mutex channelMutex;
std::optional<URLResponseChannel>& channelSlot() {
  static std::optional<URLResponseChannel> slot;
  return slot;
}

URLResponseChannel currentChannel() {
  const std::lock_guard lock(channelMutex);
  auto& slot = channelSlot();
  if (!slot) slot = URLResponseChannel::live();
  return *slot;
}

// An a{sv} dictionary whose entries go on the wire in the given order ("urlKey" first).
QDBusArgument orderedUserInfo(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  QDBusArgument argument;
  argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
  for (const auto& [key, value] : entries) {
    argument.beginMapEntry();
    argument << dbus::qs(key) << QDBusVariant(dbus::qs(value));
    argument.endMapEntry();
  }
  argument.endMap();
  return argument;
}

void log(const URLResponseChannel& channel, const std::string& line) {
  if (channel.logError) channel.logError(line);
}

}  // namespace

const URLResponseChannel& urlResponseChannel() {
  const std::lock_guard lock(channelMutex);
  auto& slot = channelSlot();
  if (!slot) slot = URLResponseChannel::live();
  return *slot;
}

void setURLResponseChannel(std::optional<URLResponseChannel> channel) {
  const std::lock_guard lock(channelMutex);
  channelSlot() = std::move(channel);
}

void postURLResponse(const std::string& url, const std::string& value, std::string_view key) {
  // Answered, whether or not the answer reaches the agent: the app is done with this page.
  forgetAwaitedAnswer(url);
  const auto channel = currentChannel();
  const QString name = dbus::qs(channel.agentBundleIdentifier);
  // The answer may carry a signed assertion: it goes to the checked owner of the agent's name
  // alone, never to whoever claims the name.
  const auto owner = dbus::checkOwner(channel.bus, name, channel.agent);
  if (!owner) {
    log(channel, "Not answering the agent: " + owner.error().message);
    return;
  }
  QDBusMessage message = QDBusMessage::createMethodCall(*owner, dbus::qs(dbus::objectPath), name,
                                                        dbus::qs(dbus::method::handleURLResponse));
  message << QVariant::fromValue(orderedUserInfo({{dbus::key::url, url}, {key, value}}));
  // A notification: sent without asking for a reply, so the bus carries one message and neither
  // side waits. An answer lost on the way is covered by the agent's time-out and its watch on
  // this app's name; a message that cannot even be queued is logged here.
  if (!channel.bus.send(message)) {
    // The agent's owner may have gone with the connection: the next answer looks for it again.
    dbus::forgetOwner(channel.bus, name);
    log(channel, "The agent did not take the answer: it could not be sent on the session bus.");
  }
}

void postRedirectResponse(const std::string& url, const std::string& redirect) {
  postURLResponse(url, redirect, dbus::key::redirectURL);
}

void postErrorResponse(const std::string& url, const std::string& message) {
  postURLResponse(url, message, dbus::key::errorMessage);
}

ResultHandler agentResultHandler(std::string url) {
  return ResultHandler([url = std::move(url)](const URLOutcome& outcome) {
    if (!outcome) {
      postErrorResponse(url, outcome.error().localizedDescription());
    } else if (outcome->redirect) {
      postRedirectResponse(url, *outcome->redirect);
    } else {
      postErrorResponse(url, completedWithoutRedirect);
    }
  });
}

}  // namespace app::credentials::url
