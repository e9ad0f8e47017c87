/*
 * Carries a URL request between the bus dictionary and a typed value, and writes it out as text
 * with the URL hidden in logs.
 */
#include "app/credentials/url/HandleURLRequestNotification.h"

namespace app::credentials::url {

namespace dbus = shared::dbus;

std::expected<HandleURLRequestNotification, dbus::BusError> HandleURLRequestNotification::read(
    const QVariantMap& userInfo) {
  HandleURLRequestNotification request;
  auto url = dbus::readText(userInfo, dbus::key::url);
  if (!url) return std::unexpected(url.error());
  request.url = std::move(*url);
  auto flowType = dbus::readText(userInfo, dbus::key::flowType);
  if (!flowType) return std::unexpected(flowType.error());
  // A missing flow type leaves the member's default, and a text that names no flow type becomes
  // unknown; only a failed read refuses the request.
  if (*flowType) request.flowType = shared::flowTypeFromRawValue(**flowType).value_or(shared::FlowType::unknown);
  return request;
}

QVariantMap HandleURLRequestNotification::userInfo() const {
  QVariantMap info;
  // An absent URL leaves its key out of the map, while the flow type is always written.
  if (url) info.insert(dbus::qs(dbus::key::url), QString::fromStdString(*url));
  info.insert(dbus::qs(dbus::key::flowType), dbus::qs(shared::rawValue(flowType)));
  return info;
}

void HandleURLRequestNotification::describe(architecture::TextWriter& out) const {
  auto record = out.record("HandleURLRequestNotification");
  if (out.forLog() && url) {
    record.field("url", std::string("<redacted>"));
  } else {
    record.field("url", url);
  }
  record.field("flowType", flowType);
}

}  // namespace app::credentials::url
