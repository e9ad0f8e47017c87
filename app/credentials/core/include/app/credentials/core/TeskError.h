#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/credentials/core/StructuredErrorScan.h"
#include "app/services/Analytics.h"
#include "app/ui/LocalizedString.h"
#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"
#include "shared/FlowType.h"

namespace app::credentials::core {

// A structured error of the credential core: a one-line JSON object the core embeds in an error
// text between "-->(" and ")<--". Not an error itself; it travels inside error texts.
struct TeskError {
  struct Info {
    std::optional<std::string> operation;       // "Operation"
    std::optional<std::string> profileHandle;   // "ProfileHandle"
    std::optional<std::string> profileName;     // "ProfileName"
    std::optional<std::string> profileLogoURL;  // "ProfileLogoURL"
    bool operator==(const Info&) const = default;
  };

  std::string domain;         // "Domain"
  std::string name;           // "Name"
  std::string message;        // "Msg"
  std::optional<Info> info;   // "Info"

  bool operator==(const TeskError&) const = default;

  // TeskError(domain: ..., name: ..., message: ...): how actions carrying one print.
  void describe(architecture::TextWriter& out) const {
    out.record("TeskError").field("domain", domain).field("name", name).field("message", message);
  }

  // Needs "Domain", "Name" and "Msg" as texts; "Info" and its keys may be missing or null; other
  // keys are ignored. Nothing on any other shape.
  static std::optional<TeskError> fromJson(const nlohmann::json& json);
  // Always "Domain", "Name", "Msg"; "Info" and its keys only when present.
  nlohmann::json toJson() const;

  // The structured error inside an error text: from the first "-->({" that has a "})<--" after
  // it on the same line, up to the last such "})<--" on that line, with every "-->(" and ")<--"
  // removed, decoded as JSON. Nothing when there is none or it does not decode; each way of
  // giving nothing writes one error line (category `other`) through the log sink. A linear scan.
  static std::optional<TeskError> parseStructuredError(std::string_view text);

  // The position of a known name (0-12), compared exactly; nothing for any other name.
  static std::optional<int> nameCase(std::string_view name);

  // The known names in position order; the last, 12, is "generic".
  static const std::array<std::string_view, 13>& knownNames();
};

// Where parseStructuredError writes its lines; the live sink is the dependency record's log.
// Tests put their own in place.
using StructuredErrorLog = std::function<void(const std::string& line)>;
void setStructuredErrorLog(StructuredErrorLog log);

// The analytics event of a failed URL: `urlHandlingFailed` with the flow type and the named
// failure of the name at `nameCase`, or `generic` with `error` for "regRejected", "generic" and a
// position outside 0-12.
services::Analytics::Event urlHandlingFailedEvent(int nameCase, shared::FlowType flowType,
                                                  services::Analytics::AnyError error);

// The message shown for the name at `nameCase` (a position outside 0-12 counts as "generic").
ui::LocalizedString structuredErrorMessage(int nameCase);

// Local authentication that cannot run on this device (no PAM service, no password, no display):
// its message is the reason, which names the cause and the fix.
inline constexpr std::string_view kLocalAuthenticationUnavailable = "localAuthenticationUnavailable";

// The message shown for a core failure's structured error: the reason for
// "localAuthenticationUnavailable", else the message of its name's position (none or an unknown
// name: "generic").
ui::LocalizedString structuredErrorMessage(const std::optional<TeskError>& error);

}  // namespace app::credentials::core

ARCHITECTURE_DISPLAY_NAME("TeskError", app::credentials::core::TeskError);
