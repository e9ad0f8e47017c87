/*
 * Builds one protobuf message about the device from the probes of a ProbeHost and offers it as a
 * message, as JSON text, as bytes or as a parsed JSON object. deserializedHalvex fills the
 * sections in turn and the other three entry points start from its result, halvexAsDictionary by
 * way of json. Probe failures reported as values are written into the answer of the field or
 * section concerned, so the remaining sections are still filled. A thread-local pointer to the
 * caller's hook, set for the length of each call, routes the protobuf runtime's own messages.
 */
#include "halvex/Halvex.h"

#include <google/protobuf/stubs/logging.h>

#include "FacadeSections.h"
#include "Sections.h"
#include "halvex/Utf8.h"
#include "halvex/probes/DetectedApps.h"
#include "halvex/probes/HardwareAnswers.h"
#include "halvex/probes/SecuritySoftware.h"
#include "halvex/probes/Volumes.h"

namespace halvex {
namespace detail {
namespace {

using SoftwareInfo = Qv_Halvex::SecuritySoftware::SoftwareInfo;
using Category = SoftwareInfo::Category;

void setValue(Qv_StringMaybe* field, const std::string& value) {
  // The answer type and the value are set together: false or an empty text is also the proto
  // default, so only the type shows that it was really answered.
  field->mutable_answer()->set_type(device::VALUE);
  field->set_value(value);
}

void setValue(Qv_BoolMaybe* field, bool value) {
  field->mutable_answer()->set_type(device::VALUE);
  field->set_value(value);
}

// Takes the answer and not the field, so one function serves text and boolean fields alike.
void setError(Qv_Answer* answer, const std::string& text) {
  answer->set_type(device::ERROR);
  answer->set_error(text);
}

// An entry with its own answer, its category and its name.
SoftwareInfo softwareEntry(SoftwareName name, Category category) {
  // Version and enabled stay unset here; the callers below fill what applies to their product.
  SoftwareInfo entry;
  entry.mutable_answer()->set_type(device::VALUE);
  entry.mutable_category()->mutable_answer()->set_type(device::VALUE);
  entry.mutable_category()->set_value(category);
  setValue(entry.mutable_name(), std::string(rawValue(name)));
  return entry;
}

// XProtect and MRT: the version only when installed, then whether installed (asked again).
SoftwareInfo installedProductEntry(SoftwareName name, bool (*installed)(const ProbeHost&),
                                   std::expected<std::string, SoftwareError> (*version)(const ProbeHost&),
                                   const char* notInstalled, const ProbeHost& host) {
  SoftwareInfo entry = softwareEntry(name, SoftwareInfo::ANTIMALWARE);
  // A product that is not installed gets an error as its version but a real false as enabled, so
  // absence is readable from either field. The version probe is not run in that case.
  if (!installed(host)) {
    setError(entry.mutable_version()->mutable_answer(), notInstalled);
  } else if (const auto found = version(host)) {
    setValue(entry.mutable_version(), *found);
  } else {
    setError(entry.mutable_version()->mutable_answer(), errorDescription(found.error()));
  }
  // This is a second probe, so if the product appears or vanishes between the two, version and
  // enabled can disagree.
  setValue(entry.mutable_enabled(), installed(host));
  return entry;
}

// Gatekeeper and the firewall: enabled, or the check's failure.
SoftwareInfo enabledCheckEntry(SoftwareName name, Category category, const std::expected<bool, SoftwareError>& enabled) {
  // The version field is left untouched for these two, with neither a value nor an error.
  SoftwareInfo entry = softwareEntry(name, category);
  if (enabled) {
    setValue(entry.mutable_enabled(), *enabled);
  } else {
    setError(entry.mutable_enabled()->mutable_answer(), errorDescription(enabled.error()));
  }
  return entry;
}

// An absent fact becomes UNKNOWN with no value, while a present false is a VALUE. The two must
// stay distinct: "not encrypted" is a finding, "could not tell" is not.
template <class T>
void fillFact(Qv_BoolMaybe* field, const std::optional<T>& value) {
  if (value) {
    setValue(field, *value);
  } else {
    field->mutable_answer()->set_type(device::UNKNOWN);
  }
}

}  // namespace

Qv_Halvex::SecuritySoftware securitySoftwareSection(const ProbeHost& host) {
  Qv_Halvex::SecuritySoftware section;
  // A failure of a single product sits in that product's entry and does not change this answer.
  section.mutable_answer()->set_type(device::VALUE);
  *section.add_software() = installedProductEntry(SoftwareName::xProtect, &Software::isXProtectInstalled,
                                                  &Software::xProtectVersion, "XProtect is not installed", host);
  *section.add_software() = installedProductEntry(SoftwareName::mrt, &Software::isMRTInstalled, &Software::mrtVersion,
                                                  "MRT is not installed", host);
  *section.add_software() =
      enabledCheckEntry(SoftwareName::gatekeeper, SoftwareInfo::ANTIMALWARE, Software::isGatekeeperEnabled(host));
  *section.add_software() =
      enabledCheckEntry(SoftwareName::firewall, SoftwareInfo::FIREWALL, Software::isFirewallEnabled(host));
  return section;
}

Qv_Halvex::Volumes volumesSection(const ProbeHost& host) {
  using FileVaultStatus = Halvex_v2::Hardware::FileVaultStatus;
  Qv_Halvex::Volumes section;
  section.mutable_answer()->set_type(device::VALUE);
  auto* filevault = section.mutable_filevault();
  // VALUE is the starting point; the branches for a missing status and for one that is neither on
  // nor off replace it and set no value.
  filevault->mutable_answer()->set_type(device::VALUE);
  const std::optional<FileVaultStatus> status = getFileVaultStatus(host);
  if (!status) {
    filevault->mutable_answer()->set_type(device::UNSUPPORTED);
  } else if (*status == FileVaultStatus::on) {
    filevault->set_value(Qv_Halvex::Volumes::FILE_VAULT_ON);
  } else if (*status == FileVaultStatus::off) {
    filevault->set_value(Qv_Halvex::Volumes::FILE_VAULT_OFF);
  } else {
    filevault->mutable_answer()->set_type(device::UNKNOWN);
  }

  // FileVault is already written, so the early returns below still deliver its status although the
  // section's own answer is ERROR.
  const auto urls = host.mountedVolumeURLs();
  if (!urls) {
    section.mutable_answer()->set_type(device::ERROR);
    section.mutable_answer()->set_error("Error while fetching volumes. Querying for mounted volume URLs returned null.");
    return section;
  }
  // An empty list is an error with its own text, told apart from a query that gave nothing back.
  if (urls->empty()) {
    section.mutable_answer()->set_type(device::ERROR);
    section.mutable_answer()->set_error("Error while fetching volumes. No volumes found.");
    return section;
  }
  for (const auto& url : *urls) {
    const Volume volume(url, host);
    auto* info = section.add_volumes();
    info->mutable_answer()->set_type(device::VALUE);
    if (const auto name = volume.descriptionValueFor<std::string>(DiskDescriptionKey::name)) {
      // The name comes from the disk and may hold any bytes, so it is repaired before it enters a
      // proto3 text field.
      setValue(info->mutable_name(), ToValidUtf8(*name));
    } else {
      info->mutable_name()->mutable_answer()->set_type(device::UNKNOWN);
    }
    // Both facts are looked up independently of the name, so a volume with an unknown name still
    // reports them.
    fillFact(info->mutable_is_encrypted(), volume.descriptionValueFor<bool>(DiskDescriptionKey::isEncrypted));
    fillFact(info->mutable_is_removable(), volume.descriptionValueFor<bool>(DiskDescriptionKey::isRemovable));
  }
  return section;
}

Qv_Halvex::Applications applicationsSection(const ProbeHost& host, const LogHook& log) {
  Qv_Halvex::Applications section;
  section.mutable_answer()->set_type(device::VALUE);
  const std::vector<DetectedApp> apps = detectApps(host);
  // Logged even when nothing was found; the line then ends in "[]".
  if (log) log(LogType::info, "detected apps: " + description(apps));
  for (const DetectedApp& app : apps) {
    auto* software = section.add_software();
    setValue(software->mutable_name(), app.name);
    setValue(software->mutable_publisher(), app.publisher);
    setValue(software->mutable_install_location(), app.installLocation);
    setValue(software->mutable_identifier(), app.identifier);
  }
  return section;
}

}  // namespace detail

namespace {

// The protobuf runtime writes its own messages (a text that is not UTF-8, a malformed message)
// through one process-wide handler. The library writes no log of its own, so the handler passes
// each message to the hook of the facade call running on the same thread, and drops it outside
// a call. It is installed once, when the library is loaded.
thread_local const LogHook* callHook = nullptr;

void forwardRuntimeMessage(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
                           const std::string& message) {
  const LogHook* hook = callHook;
  // Two cases are dropped: no facade call on this thread, and a call whose hook is empty.
  if (!hook || !*hook) return;
  // Warnings are passed on as info; the levels above them become errors.
  const LogType type = level == google::protobuf::LOGLEVEL_INFO || level == google::protobuf::LOGLEVEL_WARNING
                           ? LogType::info
                           : LogType::error;
  try {
    (*hook)(type, message);
  } catch (...) {
    // A hook that throws loses its line; the runtime's caller is not unwound by it.
  }
}

// The variable exists only so that its initialiser runs at load time. The handler is process-wide,
// so this replaces one the program set earlier, and a later SetLogHandler call elsewhere replaces
// this one.
[[maybe_unused]] const bool runtimeLogInstalled = [] {
  google::protobuf::SetLogHandler(&forwardRuntimeMessage);
  return true;
}();

// Makes `hook` the destination of the runtime's messages for the duration of a facade call.
class CallHookScope {
 public:
  // Keeps only the address of the hook, so the hook must outlive the scope. Scopes nest, since
  // halvexAsDictionary calls json and json calls deserializedHalvex; each puts back the pointer it
  // found, and the outermost restores null.
  explicit CallHookScope(const LogHook& hook) : previous_(callHook) { callHook = &hook; }
  ~CallHookScope() { callHook = previous_; }
  // A copy would restore the pointer a second time, possibly after the hook is gone, so copying is
  // ruled out.
  CallHookScope(const CallHookScope&) = delete;
  CallHookScope& operator=(const CallHookScope&) = delete;

 private:
  const LogHook* previous_;
};

}  // namespace

Qv_Halvex Halvex::deserializedHalvex(const std::string& appInstanceId, const std::string& appVersion,
                                     const LogHook& log, const ProbeHost& host) {
  // Set before the first field is written, so runtime messages from every section reach the hook.
  const CallHookScope scope(log);
  Qv_Halvex message;
  // The top-level answer is VALUE whatever the sections report; a reader has to look at the answer
  // of each part.
  message.mutable_answer()->set_type(device::VALUE);
  // The caller's texts are repaired like every other text: a proto3 text field must be UTF-8.
  detail::setValue(message.mutable_app_instance_id(), ToValidUtf8(appInstanceId));
  *message.mutable_hardware_uuid() = maybeFetchHardwareUUID(host);
  *message.mutable_hardware_serial_num() = maybeFetchHardwareSerialNumber(host);
  // The platform is a constant here and is not asked of the host.
  message.set_platform(device::MACOS);
  detail::setValue(message.mutable_app_version(), ToValidUtf8(appVersion));
  message.mutable_hostname()->mutable_answer()->set_type(device::VALUE);
  message.mutable_hostname()->set_value(ToValidUtf8(host.hostName()));
  *message.mutable_authentication() = detail::authenticationSection(host, log);
  *message.mutable_device_type() = detail::deviceTypeSection(host);
  *message.mutable_os_version() = detail::osVersionSection(host);
  *message.mutable_security_software() = detail::securitySoftwareSection(host);
  *message.mutable_volumes() = detail::volumesSection(host);
  *message.mutable_applications() = detail::applicationsSection(host, log);
  return message;
}

std::expected<std::string, HalvexError> Halvex::json(const std::string& appInstanceId, const std::string& appVersion,
                                                     const LogHook& log, const ProbeHost& host) {
  // The scope inside deserializedHalvex ends when that call returns, before ToJsonText starts.
  // Without this outer one, runtime messages during the conversion would be dropped.
  const CallHookScope scope(log);
  return schema::ToJsonText(deserializedHalvex(appInstanceId, appVersion, log, host));
}

std::expected<std::string, HalvexError> Halvex::serialized(const std::string& appInstanceId,
                                                           const std::string& appVersion, const LogHook& log,
                                                           const ProbeHost& host) {
  // Needed for the same reason as in json: writing the bytes happens after the inner scope has
  // ended.
  const CallHookScope scope(log);
  return schema::ToBytes(deserializedHalvex(appInstanceId, appVersion, log, host));
}

std::expected<nlohmann::json, HalvexError> Halvex::halvexAsDictionary(const std::string& appInstanceId,
                                                                       const std::string& appVersion,
                                                                       const LogHook& log, const ProbeHost& host) {
  const CallHookScope scope(log);
  // Goes through the JSON text, so the dictionary has the same field names and value forms as json
  // gives. Each call probes the host afresh, and an error from json is passed on unchanged.
  auto text = json(appInstanceId, appVersion, log, host);
  if (!text) return std::unexpected(std::move(text.error()));
  // Checked ahead of the parser so that bad text gets this message and not the parser's.
  if (!IsValidUtf8(*text)) return std::unexpected(HalvexError::description("Failed to convert JSON string to Data"));
  nlohmann::json parsed;
  // The parser throws on malformed text; catching it here keeps every failure of parsing in the
  // returned error.
  try {
    parsed = nlohmann::json::parse(*text);
  } catch (const std::exception& error) {
    // The parser's own error, passed on as this library's error.
    return std::unexpected(HalvexError::from(error));
  }
  // Valid JSON may also be a list, a number or null: "[1]" would parse but is refused here, so a
  // caller can rely on getting an object.
  if (!parsed.is_object()) return std::unexpected(HalvexError::description("Failed to cast json to [String:Any]"));
  return parsed;
}

}  // namespace halvex
