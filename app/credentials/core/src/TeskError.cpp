/*
 * Reads a structured error out of a message text, writes it back as JSON, and maps its name to an
 * analytics event or a localized message. parseStructuredError takes the marked part from
 * findStructuredError, strips the markers and hands the JSON to fromJson; a failure is logged and
 * gives no value. A name's position in knownNames is its case number, on which the event table and
 * the message switch both rely, so the three must keep the same order.
 */
#include "app/credentials/core/TeskError.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/shell/LegacyEnvironment.h"
#include "architecture/Never.h"

namespace app::credentials::core {
namespace {

using json = nlohmann::json;

// Copies the stretches between matches in one pass from left to right. The marker must not be
// empty, since an empty match would never move the search forward.
std::string removeAll(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
    out.append(text.substr(from, at - from));
    from = at + marker.size();
  }
  out.append(text.substr(from));
  return out;
}

// An absent key and a null both give no value. Another type throws, which fromJson catches and
// answers by refusing the whole object.
std::optional<std::string> optionalText(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(key);
  return it->get<std::string>();
}

std::mutex logMutex;
StructuredErrorLog& logSink() {
  static StructuredErrorLog sink;
  return sink;
}

// sourceLine is the caller's __LINE__, because one taken in here would name this helper in the
// shell's log instead of the step that failed.
void writeLog(const std::string& line, std::int64_t sourceLine) {
  // The log is copied under the lock and called after its release, so a log that itself calls
  // setStructuredErrorLog does not deadlock.
  StructuredErrorLog sink;
  {
    std::lock_guard lock(logMutex);
    sink = logSink();
  }
  if (sink) {
    sink(line);
    return;
  }
  shell::Current()
      .setup.log(platform::log::LogType::error, shell::LogCategory::other, line, __FILE__, "parseStructuredError(_:)",
                 sourceLine)
      .run([](architecture::Never) {});
}

}  // namespace

std::optional<TeskError> TeskError::fromJson(const json& object) {
  try {
    if (!object.is_object()) return std::nullopt;
    TeskError error;
    // These three are required: at throws for a missing key and get for a wrong type, and the
    // catch below turns either into no value.
    error.domain = object.at("Domain").get<std::string>();
    error.name = object.at("Name").get<std::string>();
    error.message = object.at("Msg").get<std::string>();
    if (auto it = object.find("Info"); it != object.end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      Info info;
      info.operation = optionalText(*it, "Operation");
      info.profileHandle = optionalText(*it, "ProfileHandle");
      info.profileName = optionalText(*it, "ProfileName");
      info.profileLogoURL = optionalText(*it, "ProfileLogoURL");
      error.info = std::move(info);
    }
    return error;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

json TeskError::toJson() const {
  json object = {{"Domain", domain}, {"Name", name}, {"Msg", message}};
  if (info) {
    // Starts as an empty object, not as null: an info with no fields set is written as {} and read
    // back as present, where null would be read as absent.
    json inner = json::object();
    if (info->operation) inner["Operation"] = *info->operation;
    if (info->profileHandle) inner["ProfileHandle"] = *info->profileHandle;
    if (info->profileName) inner["ProfileName"] = *info->profileName;
    if (info->profileLogoURL) inner["ProfileLogoURL"] = *info->profileLogoURL;
    object["Info"] = std::move(inner);
  }
  return object;
}

std::optional<TeskError> TeskError::parseStructuredError(std::string_view text) {
  const auto match = findStructuredError(text);
  if (!match) {
    writeLog("Failed to match errorMessage with regex: " + std::string(text), __LINE__);
    return std::nullopt;
  }
  // A match of -->({"Name":"x"})<-- becomes {"Name":"x"}; the braces stay, as they belong to the
  // JSON.
  const std::string cleaned = removeAll(removeAll(*match, "-->("), ")<--");
  // Invalid UTF-8 is refused by the JSON reader, and ends in the decode line below.
  std::optional<TeskError> decoded;
  try {
    decoded = fromJson(json::parse(cleaned));
  } catch (const std::exception&) {
  }
  if (!decoded) writeLog("Failed to decode TeskError object from jsonData", __LINE__);
  return decoded;
}

const std::array<std::string_view, 13>& TeskError::knownNames() {
  static constexpr std::array<std::string_view, 13> names = {
      "profileExists",  "alreadyRegistered",         "regServiceUnavailable", "regRejected", "enrollmentRequired",
      "connectionTimeout", "serviceUnavailable",     "invalidClientCertificates", "missingToken", "tokenExpired",
      "invalidToken",   "notFound",                  "generic"};
  return names;
}

// Compares exactly, letter case included: "tokenExpired" gives 9, and a name outside the list
// gives no value.
std::optional<int> TeskError::nameCase(std::string_view name) {
  const auto& names = knownNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

void setStructuredErrorLog(StructuredErrorLog log) {
  std::lock_guard lock(logMutex);
  logSink() = std::move(log);
}

services::Analytics::Event urlHandlingFailedEvent(int nameCase, shared::FlowType flowType,
                                                  services::Analytics::AnyError error) {
  using Named = services::Analytics::NamedFailure;
  using Reason = services::Analytics::FailureReason;
  static constexpr std::array<std::optional<Named>, 13> reasons = {
      Named::profileExists,       Named::alreadyRegistered, Named::serviceUnavailable,
      std::nullopt,               Named::enrollmentRequired, Named::networkErrorConnectionTimeout,
      Named::networkErrorServiceUnavailable, Named::invalidClientCertificates, Named::missingToken,
      Named::tokenExpired,        Named::invalidToken,      Named::notFound,
      std::nullopt};
  // The range is checked before the cast, since -1 would turn into a huge index. Cases 3 and 12
  // have no named reason, so they pass the error on as generic, like a number out of range.
  const auto named = nameCase >= 0 && nameCase < 13 ? reasons[static_cast<std::size_t>(nameCase)] : std::nullopt;
  return services::Analytics::Event::urlHandlingFailed(
      flowType, named ? Reason::named(*named) : Reason::generic(std::move(error)));
}

ui::LocalizedString structuredErrorMessage(int nameCase) {
  using S = ui::LocalizedString;
  switch (nameCase) {
    case 0:
    case 1: return S::registrationFailureAlreadyRegistered();
    case 2: return S::registrationFailureServiceUnavailable();
    case 4: return S::registrationAndSigningEnrollmentRequired();
    case 5: return S::networkErrorConnectionTimeout();
    case 6: return S::networkErrorServiceUnavailable();
    case 7: return S::registrationAndSigningInvalidClientCertificates();
    case 8: return S::registrationAndSigningMissingToken();
    case 9: return S::registrationAndSigningTokenExpired();
    case 10: return S::registrationAndSigningInvalidToken();
    case 11: return S::registrationAndSigningNotFound();
    default: return S::registrationAndSigningGenericFailure();
  }
}

ui::LocalizedString structuredErrorMessage(const std::optional<TeskError>& error) {
  // Tested before the name is numbered, because this message shows the error's own text, which a
  // case number cannot carry.
  if (error && error->name == kLocalAuthenticationUnavailable)
    return ui::LocalizedString::localAuthenticationUnavailableWithReason(error->message);
  constexpr int generic = 12;
  // A missing error and an unknown name both become 12, which the switch answers with its default.
  return structuredErrorMessage(error ? TeskError::nameCase(error->name).value_or(generic) : generic);
}

}  // namespace app::credentials::core
