#pragma once

#include <QVariantMap>

#include <expected>
#include <optional>
#include <string>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"
#include "shared/FlowType.h"
#include "shared/dbus/BusContract.h"

namespace app::credentials::url {

// A URL request handed over by the agent ("handleURLRequest" on the bus): the URL, when the user
// info carries one as a text under "urlKey", and how it reached the system ("flowTypeKey"; a
// missing, non-text or unknown value reads as `unknown`).
struct HandleURLRequestNotification {
  std::optional<std::string> url;
  shared::FlowType flowType = shared::FlowType::unknown;

  // Reads the user info of a request. Missing or mistyped keys never fail the read; a text
  // longer than the bus limit does, and the request is refused as a whole.
  static std::expected<HandleURLRequestNotification, shared::dbus::BusError> read(const QVariantMap& userInfo);

  // The user info that reads back as this request.
  QVariantMap userInfo() const;

  // HandleURLRequestNotification(url: ..., flowType: ...); the URL, which may carry a sign-in
  // query, prints redacted in the log rendering.
  void describe(architecture::TextWriter& out) const;

  friend bool operator==(const HandleURLRequestNotification&, const HandleURLRequestNotification&) = default;
};

}  // namespace app::credentials::url

ARCHITECTURE_DISPLAY_NAME("HandleURLRequestNotification", app::credentials::url::HandleURLRequestNotification);
