#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "halvex/probes/Host.h"

namespace halvex {

// The failures of the security-software checks.
enum class SoftwareError {
  xProtectVersionFetchError,
  mrtVersionFetchError,
  firewallEnabledCheckError,
  gatekeeperEnabledCheckError,
};

// The English text of the failure ("Failed to fetch XProtect version" and so on).
std::string_view englishText(SoftwareError error) noexcept;

// The case's name, the translator's comment ("mrtVersionFetchError").
std::string_view caseName(SoftwareError error) noexcept;

// The failure's text as the program's strings table gives it, keyed by the English text; the
// English text itself when the table has no entry or no table is installed.
std::string errorDescription(SoftwareError error);

// Looks a text up in the program's strings table: the key, the translator's comment.
using StringsTable = std::function<std::optional<std::string>(std::string_view key, std::string_view comment)>;

// Installs the program's strings table (an empty function removes it). The program does this
// once at start-up, before it asks for posture.
void setStringsTable(StringsTable table);

// The display names of the four products.
enum class SoftwareName { xProtect, mrt, firewall, gatekeeper };

// "XProtect", "MRT", "Firewall", "Gatekeeper".
std::string_view rawValue(SoftwareName name) noexcept;
// The product whose display name is exactly `text`, or nothing.
std::optional<SoftwareName> softwareNameFromRawValue(std::string_view text) noexcept;

// The checks of the built-in protection. Each reads its fixed system files, or runs its tool,
// afresh through the host; none throws or logs.
struct Software {
  static bool isXProtectInstalled(const ProbeHost& host = liveHost());
  static std::expected<std::string, SoftwareError> xProtectVersion(const ProbeHost& host = liveHost());
  static bool isMRTInstalled(const ProbeHost& host = liveHost());
  static std::expected<std::string, SoftwareError> mrtVersion(const ProbeHost& host = liveHost());
  // Runs "/usr/sbin/spctl --status": enabled exactly when it prints "assessments enabled".
  static std::expected<bool, SoftwareError> isGatekeeperEnabled(const ProbeHost& host = liveHost());
  // The firewall's "globalstate": enabled when it is a number other than zero.
  static std::expected<bool, SoftwareError> isFirewallEnabled(const ProbeHost& host = liveHost());
};

// Whether the Gatekeeper tool's output reports assessments enabled: the text, without line breaks
// at either end, is exactly "assessments enabled". Nothing when the output is not UTF-8.
std::optional<bool> gatekeeperEnabledFromOutput(std::string_view output);

}  // namespace halvex
