#pragma once

#include <QDBusConnection>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent/AgentTypes.h"
#include "shared/dbus/BusContract.h"
#include "shared/dbus/BusService.h"

namespace agent {

// The agent's object on the session bus: "handleURLResponse(a{sv})" from the installed app and
// "handleSchemeURL(s)" from a second start of this same agent. Each call reaches the target that
// registered for it; a call before any registration is dropped. Used on the main thread.
class AgentBus {
 public:
  static AgentBus& shared();

  // Puts the object on `connection` under the agent's interface; callers must be our user running
  // the installed app or this agent's own executable.
  std::expected<void, shared::dbus::BusError> exportObject(QDBusConnection connection, const std::string& interface,
                                                           const shared::dbus::Peer& callers);
  void setSchemeTarget(EventTarget* target) { schemeTarget_ = target; }
  void setResponseTarget(EventTarget* target) { responseTarget_ = target; }
  EventTarget* responseTarget() const { return responseTarget_; }
  // Takes the object off the bus.
  void reset();

 private:
  std::unique_ptr<shared::dbus::BusService> service_;
  EventTarget* schemeTarget_ = nullptr;
  EventTarget* responseTarget_ = nullptr;
};

// A received a{sv} as the agent reads it: texts, and entries of other kinds; an error when a text
// is longer than the contract allows.
std::expected<UserInfo, std::string> userInfoFromBus(const QVariantMap& map);

}  // namespace agent
