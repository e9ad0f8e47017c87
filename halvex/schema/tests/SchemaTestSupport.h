/*
 * Turns bytes into hex text and back, and builds one large message that tests can copy, encode and
 * compare. ToHex and FromHex undo each other for lowercase hex of even length, so expected
 * encodings can be written as plain literals. The SetValue overloads fill a wrapper's answer and
 * value in one step, and FullPosture uses them throughout, setting the answer by hand where a
 * section or an enumeration wrapper has no overload. Nothing is shared between calls: FullPosture
 * returns a new message that the caller may change. Its names and list order are repeated as
 * literals in the tests, so a change here has to be made there as well.
 */
#pragma once

// Helpers shared by the schema tests and the schema benchmark: hex conversion and a fully filled
// posture message.

#include <halvex/schema/Posture.h>

#include <string>
#include <string_view>

namespace halvex::schema::testing {

// Writes two lowercase digits per byte, high half first, so 08 keeps its leading zero. The loop
// variable is unsigned because a negative char, such as ff where char is signed, would give a
// negative index into kDigits.
inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

// Expects the digits 0-9 and a-f as ToHex writes them, without spaces or a prefix. For example, b
// becomes 98 - 97 + 10 = 11.
inline std::string FromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  // Writing i + 1 < size() instead of size() - 1 keeps the unsigned arithmetic from wrapping on
  // empty input. A last digit without a partner is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

// The wrapper type of the first argument picks the overload, so a string literal cannot end up in
// the bool version. Both parts are set because a value does not imply an answer, and a false or 0
// leaves no bytes of its own: the VALUE answer is then what shows that it was read.
inline void SetValue(Qv_StringMaybe& field, std::string value) {
  field.mutable_answer()->set_type(device::VALUE);
  field.set_value(std::move(value));
}

inline void SetValue(Qv_BoolMaybe& field, bool value) {
  field.mutable_answer()->set_type(device::VALUE);
  field.set_value(value);
}

inline void SetValue(Qv_Int32Maybe& field, int value) {
  field.mutable_answer()->set_type(device::VALUE);
  field.set_value(value);
}

// Every section, every field of every section (also those that only other platforms fill), five
// applications, four security products and three volumes.
inline Qv_Halvex FullPosture() {
  Qv_Halvex root;
  root.mutable_answer()->set_type(device::VALUE);
  root.set_platform(device::MACOS);
  SetValue(*root.mutable_app_version(), "4.12.0 (4120)");
  root.set_core(device::RUST);

  // The call makes the section present and the reference writes straight into the root. A copy
  // here would leave the root's section empty. The other sections below work the same way.
  Qv_Halvex::OSVersion& os = *root.mutable_os_version();
  os.mutable_answer()->set_type(device::VALUE);
  SetValue(*os.mutable_major(), 14);
  SetValue(*os.mutable_minor(), 2);
  SetValue(*os.mutable_build(), "23C71");
  SetValue(*os.mutable_patch(), 1);
  SetValue(*os.mutable_revision(), 0);
  SetValue(*os.mutable_service_pack(), "none");
  SetValue(*os.mutable_is_server(), false);
  SetValue(*os.mutable_sdk(), 34);
  SetValue(*os.mutable_preview_sdk(), 0);
  SetValue(*os.mutable_incremental(), "10754346");
  SetValue(*os.mutable_security_patch(), "2023-12-01");

  Qv_Halvex::DeviceType& kind = *root.mutable_device_type();
  kind.mutable_answer()->set_type(device::VALUE);
  SetValue(*kind.mutable_model(), "Mac14,2");
  SetValue(*kind.mutable_is_jailbroken(), false);
  SetValue(*kind.mutable_manufacturer(), "Apple");
  SetValue(*kind.mutable_is_rooted(), false);

  Qv_Halvex::Authentication& auth = *root.mutable_authentication();
  auth.mutable_answer()->set_type(device::VALUE);
  SetValue(*auth.mutable_login_provider_name(), "Directory");
  SetValue(*auth.mutable_login_provider_guid(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  SetValue(*auth.mutable_is_tpm_available(), false);
  SetValue(*auth.mutable_is_password_set(), true);
  SetValue(*auth.mutable_is_biometrics_set(), true);
  SetValue(*auth.mutable_is_watch_authentication_enabled(), false);
  SetValue(*auth.mutable_is_secure_enclave_available(), true);

  Qv_Halvex::Volumes& volumes = *root.mutable_volumes();
  volumes.mutable_answer()->set_type(device::VALUE);
  // Macintosh HD comes first and is the system drive; Backup is the removable one. The comparisons
  // build a std::string because == on two char pointers would compare addresses.
  for (const char* name : {"Macintosh HD", "Data", "Backup"}) {
    Qv_Halvex::Volumes::VolumeInfo& volume = *volumes.add_volumes();
    volume.mutable_answer()->set_type(device::VALUE);
    SetValue(*volume.mutable_name(), name);
    SetValue(*volume.mutable_is_bitlocker_enabled(), false);
    SetValue(*volume.mutable_is_system_drive(), std::string(name) == "Macintosh HD");
    SetValue(*volume.mutable_is_encrypted(), true);
    SetValue(*volume.mutable_is_removable(), std::string(name) == "Backup");
  }
  volumes.mutable_filevault()->mutable_answer()->set_type(device::VALUE);
  // This case has number 1, so it appears in the bytes and in JSON, where the dictionary test
  // looks for it. FILE_VAULT_ON is 0 and would be left out.
  volumes.mutable_filevault()->set_value(Qv_Halvex::Volumes::FILE_VAULT_OFF);

  using SoftwareInfo = Qv_Halvex::SecuritySoftware::SoftwareInfo;
  Qv_Halvex::SecuritySoftware& security = *root.mutable_security_software();
  security.mutable_answer()->set_type(device::VALUE);
  // A null version means that the product has none to report.
  struct Product {
    const char* name;
    SoftwareInfo::Category category;
    const char* version;
  };
  // The order matters: a copy test swaps the first two entries, and the dictionary test expects
  // Firewall at index 3.
  for (const Product& product : {Product{"XProtect", SoftwareInfo::ANTIMALWARE, "2177"},
                                 Product{"MRT", SoftwareInfo::ANTIMALWARE, "1.93"},
                                 Product{"Gatekeeper", SoftwareInfo::ANTIMALWARE, nullptr},
                                 Product{"Firewall", SoftwareInfo::FIREWALL, nullptr}}) {
    SoftwareInfo& entry = *security.add_software();
    entry.mutable_answer()->set_type(device::VALUE);
    entry.mutable_category()->mutable_answer()->set_type(device::VALUE);
    entry.mutable_category()->set_value(product.category);
    SetValue(*entry.mutable_name(), product.name);
    // Leaves the version field absent for Gatekeeper and Firewall instead of present and empty. A
    // std::string must not be built from a null pointer either.
    if (product.version != nullptr) SetValue(*entry.mutable_version(), product.version);
    SetValue(*entry.mutable_enabled(), true);
    entry.mutable_status()->mutable_answer()->set_type(device::VALUE);
    entry.mutable_status()->set_value(SoftwareInfo::ON);
  }

  Qv_Halvex::AuthorizationSettings& settings = *root.mutable_authorization_settings();
  settings.mutable_answer()->set_type(device::VALUE);
  SetValue(*settings.mutable_is_localhost_service_enabled(), true);
  SetValue(*settings.mutable_is_accessibility_service_enabled(), false);

  Qv_Halvex::Applications& apps = *root.mutable_applications();
  apps.mutable_answer()->set_type(device::VALUE);
  for (const char* name : {"Falcon Sensor", "Nessus Agent", "Jamf Pro Daemon",
                           "Jamf Protect Daemon", "Reporter"}) {
    Qv_Halvex::Applications::Software& app = *apps.add_software();
    app.mutable_answer()->set_type(device::VALUE);
    // Architecture and install domain are plain enumerations on the entry, not wrappers, so they
    // carry no answer.
    app.set_architecture(Qv_Halvex::Applications::ARCH_BIT64);
    app.set_install_domain(Qv_Halvex::Applications::DOMAIN_MACHINE);
    SetValue(*app.mutable_identifier(), std::string("com.example.") + name);
    SetValue(*app.mutable_name(), name);
    SetValue(*app.mutable_version(), "7.4.1");
    SetValue(*app.mutable_publisher(), "Example Corp.");
    SetValue(*app.mutable_install_location(), std::string("/Library/") + name);
    SetValue(*app.mutable_install_date(), "2025-06-01");
    SetValue(*app.mutable_language(), "en");
  }

  SetValue(*root.mutable_app_instance_id(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  SetValue(*root.mutable_hardware_uuid(), "A1B2C3D4-0000-1111-2222-333344445555");
  SetValue(*root.mutable_intune_managed_device_id(), "intune-0001");
  SetValue(*root.mutable_os_domain_name(), "WORKGROUP");
  SetValue(*root.mutable_hostname(), "corvane-test.local");
  SetValue(*root.mutable_hardware_serial_num(), "C02XK0AAJGH5");
  return root;
}

}  // namespace halvex::schema::testing
