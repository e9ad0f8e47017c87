#pragma once

#include <expected>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/shell/Properties.h"
#include "halvex/Halvex.h"
#include "platform/analytics/Analytics.h"
#include "platform/crashreport/CrashReport.h"

namespace app::shell {

// Builds the device's posture dictionary afresh (the proto3 JSON form of the posture message).
using PostureReader = std::function<std::expected<nlohmann::json, halvex::HalvexError>()>;

// The crash reporter's before-send hook: adds the posture dictionary's top-level entries beside
// the event's own extra data. An entry the caller set wins a clash, so a report's own texts (the
// user's name, e-mail and message) always travel; when the posture cannot be read the event
// keeps what it had. The event is never dropped.
platform::crashreport::Event addHalvexExtra(platform::crashreport::Event event, const PostureReader& readPosture);

// The live posture reader: the stored app instance identifier (empty when none is stored), the
// configured app version, and `postureLog` as the posture library's log sink. Runs on the crash
// client's thread.
PostureReader livePostureReader(halvex::LogHook postureLog);

// The analytics client's form of a dictionary; nothing when any value, at any depth, is of a kind
// the client does not take (raw byte data).
std::optional<platform::analytics::Properties> analyticsProperties(const Properties& properties);

}  // namespace app::shell
