#include "halvex/probes/SecuritySoftware.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "PropertyList.h"

namespace halvex {
namespace {

// The fixed places of the four products, each list in the order it is examined.
struct SearchPath {
  std::vector<std::string> mrt;
  std::vector<std::string> xProtect;
  std::vector<std::string> gateKeeper;
  std::vector<std::string> firewall;
};

const SearchPath& searchPath() {
  static const SearchPath paths{
      {"/System/Library/CoreServices/MRT.app/Contents/Info.plist",
       "/Library/Apple/System/Library/CoreServices/MRT.app/Contents/Info.plist"},
      {"/System/Library/CoreServices/XProtect.bundle/Contents/Resources/XProtect.meta.plist"},
      {"/usr/sbin/spctl"},
      {"/Library/Preferences/com.apple.alf.plist"},
  };
  return paths;
}

std::mutex stringsMutex;
StringsTable& stringsTable() {
  static StringsTable table;
  return table;
}

// A path counts when its whole contents can be read (an empty file too; a folder cannot be).
// Every path of the list is read, even once an earlier one has counted.
bool anyReadable(const std::vector<std::string>& paths, const ProbeHost& host) {
  bool any = false;
  for (const std::string& path : paths) any = host.readFile(path).has_value() || any;
  return any;
}

// The value under `key` in the earliest of `paths` that holds one of the wanted kind. Every path
// is read, so the earliest one wins even when a later one also holds the key.
template <class Wanted>
std::expected<Wanted, SoftwareError> getPlistValue(std::string_view key, const std::vector<std::string>& paths,
                                                   SoftwareError failure, const ProbeHost& host) {
  std::optional<Wanted> found;
  for (const auto& path : paths) {
    const auto contents = host.readFile(path);
    if (!contents) continue;
    const auto value = detail::plistValue(*contents, key);
    if (!value || found) continue;
    if (const auto* wanted = std::get_if<Wanted>(&*value)) found = *wanted;
  }
  if (!found) return std::unexpected(failure);
  return *found;
}

// The length in bytes of the line break (LF, VT, FF, CR, NEL, LS or PS) that ends `text`, or
// that starts it; 0 when there is none.
std::size_t lineBreakAt(std::string_view text, bool atEnd) {
  for (const std::string_view mark : {"\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (atEnd ? text.ends_with(mark) : text.starts_with(mark)) return mark.size();
  }
  return 0;
}

}  // namespace

std::string_view englishText(SoftwareError error) noexcept {
  switch (error) {
    case SoftwareError::xProtectVersionFetchError: return "Failed to fetch XProtect version";
    case SoftwareError::mrtVersionFetchError: return "Failed to fetch MRT version";
    case SoftwareError::firewallEnabledCheckError: return "Failed to determine if firewall is enabled";
    case SoftwareError::gatekeeperEnabledCheckError: return "Failed to determine if gatekeeper is enabled";
  }
  return {};
}

std::string_view caseName(SoftwareError error) noexcept {
  switch (error) {
    case SoftwareError::xProtectVersionFetchError: return "xProtectVersionFetchError";
    case SoftwareError::mrtVersionFetchError: return "mrtVersionFetchError";
    case SoftwareError::firewallEnabledCheckError: return "firewallEnabledCheckError";
    case SoftwareError::gatekeeperEnabledCheckError: return "gatekeeperEnabledCheckError";
  }
  return {};
}

std::string errorDescription(SoftwareError error) {
  StringsTable table;
  {
    std::lock_guard lock(stringsMutex);
    table = stringsTable();
  }
  if (table) {
    if (auto text = table(englishText(error), caseName(error)); text && !text->empty()) return std::move(*text);
  }
  return std::string(englishText(error));
}

void setStringsTable(StringsTable table) {
  std::lock_guard lock(stringsMutex);
  stringsTable() = std::move(table);
}

std::string_view rawValue(SoftwareName name) noexcept {
  switch (name) {
    case SoftwareName::xProtect: return "XProtect";
    case SoftwareName::mrt: return "MRT";
    case SoftwareName::firewall: return "Firewall";
    case SoftwareName::gatekeeper: return "Gatekeeper";
  }
  return {};
}

std::optional<SoftwareName> softwareNameFromRawValue(std::string_view text) noexcept {
  for (const auto name : {SoftwareName::xProtect, SoftwareName::mrt, SoftwareName::firewall, SoftwareName::gatekeeper}) {
    if (rawValue(name) == text) return name;
  }
  return std::nullopt;
}

bool Software::isXProtectInstalled(const ProbeHost& host) { return anyReadable(searchPath().xProtect, host); }

std::expected<std::string, SoftwareError> Software::xProtectVersion(const ProbeHost& host) {
  return getPlistValue<std::string>("Version", searchPath().xProtect, SoftwareError::xProtectVersionFetchError, host);
}

bool Software::isMRTInstalled(const ProbeHost& host) { return anyReadable(searchPath().mrt, host); }

std::expected<std::string, SoftwareError> Software::mrtVersion(const ProbeHost& host) {
  return getPlistValue<std::string>("CFBundleShortVersionString", searchPath().mrt,
                                    SoftwareError::mrtVersionFetchError, host);
}

std::optional<bool> gatekeeperEnabledFromOutput(std::string_view output) {
  // The runner replaces bytes that are not UTF-8 with U+FFFD, so a replacement character marks
  // output that was not text.
  if (output.find("\xEF\xBF\xBD") != std::string_view::npos) return std::nullopt;
  while (const std::size_t n = lineBreakAt(output, false)) output.remove_prefix(n);
  while (const std::size_t n = lineBreakAt(output, true)) output.remove_suffix(n);
  return output == "assessments enabled";
}

std::expected<bool, SoftwareError> Software::isGatekeeperEnabled(const ProbeHost& host) {
  std::optional<bool> found;
  for (const auto& path : searchPath().gateKeeper) {
    // The runner reads the output to its end and then reaps the tool. Its exit status says
    // nothing here; only the printed text counts. A tool that cannot be started gives no result.
    const ProcessResult result = host.run(path, std::vector<std::string>{"--status"});
    if (result.terminationStatus == -1) continue;
    if (const auto enabled = gatekeeperEnabledFromOutput(result.standardOutput); enabled && !found) found = enabled;
  }
  if (!found) return std::unexpected(SoftwareError::gatekeeperEnabledCheckError);
  return *found;
}

std::expected<bool, SoftwareError> Software::isFirewallEnabled(const ProbeHost& host) {
  const auto state = getPlistValue<detail::PlistNumber>("globalstate", searchPath().firewall,
                                                        SoftwareError::firewallEnabledCheckError, host);
  if (!state) return std::unexpected(state.error());
  return state->boolValue();
}

}  // namespace halvex
