/*
 * Turns two incoming D-Bus calls into events for the agent: a dictionary goes to the response
 * target as a UserInfo, a URL text goes to the scheme target as an EventDescriptor. exportObject
 * builds the method table and the service that holds it, and reset drops that service again. Text
 * longer than maxTextBytes is refused with an invalid-arguments error before a target sees it.
 */
#include "agent/AgentBus.h"

#include <QMetaType>

namespace agent {

using shared::dbus::BusService;

AgentBus& AgentBus::shared() {
  // Allocated once and never deleted, so its destructor does not run at program exit.
  static auto* bus = new AgentBus;
  return *bus;
}

std::expected<UserInfo, std::string> userInfoFromBus(const QVariantMap& map) {
  UserInfo info;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it.value().metaType() == QMetaType::fromType<QString>()) {
      const QByteArray text = it.value().toString().toUtf8();
      // The limit counts UTF-8 bytes, and one value over it refuses the whole dictionary.
      if (static_cast<std::size_t>(text.size()) > shared::dbus::maxTextBytes) {
        return std::unexpected("the entry " + it.key().toStdString() + " is too long");
      }
      info[it.key().toStdString()] = text.toStdString();
    } else {
      // A value of another type is dropped but its key stays, so the entry still differs from an
      // absent one.
      info[it.key().toStdString()] = std::monostate{};
    }
  }
  return info;
}

std::expected<void, shared::dbus::BusError> AgentBus::exportObject(QDBusConnection connection,
                                                                  const std::string& interface,
                                                                  const shared::dbus::Peer& callers) {
  std::vector<BusService::Method> methods;
  methods.push_back(BusService::Method{
      std::string(shared::dbus::method::handleURLResponse), "a{sv}",
      [this](const QVariantList& arguments) -> std::expected<void, BusService::Failure> {
        const auto map = shared::dbus::asUserInfo(arguments.value(0));
        if (!map) return std::unexpected(BusService::Failure{std::string(shared::dbus::invalidArgsError), "not a dictionary"});
        auto info = userInfoFromBus(*map);
        if (!info) return std::unexpected(BusService::Failure{std::string(shared::dbus::invalidArgsError), info.error()});
        // With no target set the answer is dropped, yet the caller sees success.
        if (responseTarget_ != nullptr) responseTarget_->handleURLResponseEvent(std::move(*info));
        return {};
      }});
  methods.push_back(BusService::Method{
      std::string(shared::dbus::method::handleSchemeURL), "s",
      [this](const QVariantList& arguments) -> std::expected<void, BusService::Failure> {
        const QByteArray text = arguments.value(0).toString().toUtf8();
        if (static_cast<std::size_t>(text.size()) > shared::dbus::maxTextBytes) {
          return std::unexpected(BusService::Failure{std::string(shared::dbus::invalidArgsError), "the URL is too long"});
        }
        if (schemeTarget_ != nullptr) {
          schemeTarget_->handleEvent(EventDescriptor{std::variant<std::string, std::int64_t>(text.toStdString())});
        }
        return {};
      }});
  // The old service, if there is one, is destroyed by this assignment, before the new one exports
  // its object.
  service_ = std::make_unique<BusService>(connection, shared::dbus::qs(interface), callers, std::move(methods),
                                          [](const std::string&) {});
  return service_->exportObject();
}

void AgentBus::reset() { service_.reset(); }

}  // namespace agent
