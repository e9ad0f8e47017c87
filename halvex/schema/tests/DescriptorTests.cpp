// Pins the schema's tables: for every message its fields as (number, proto name, JSON name) in
// declaration order, and for every enumeration its (number, value name) pairs. Moving a field,
// renumbering it or renaming it changes the wire or JSON form that readers rely on, so it must
// fail here first.

#include <halvex/schema/Posture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace halvex::schema {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using Field = std::tuple<int, std::string, std::string>;
using Value = std::pair<int, std::string>;

// Keys are full names with the package and any enclosing messages. The order within a list matters
// because the lists are compared as vectors: in device.Halvex, core has number 13 but is declared
// between numbers 3 and 4, so it stands there. A new field needs a row here at its place of
// declaration and a matching entry in ExpectedKinds.
const std::map<std::string, std::vector<Field>>& ExpectedMessages() {
  // A local static is built on the first call and lives until the program ends, so the reference
  // handed out stays valid.
  static const std::map<std::string, std::vector<Field>> tables = {
      {"device.Answer", {{1, "type", "type"}, {2, "error", "error"}}},
      {"device.StringMaybe", {{1, "answer", "answer"}, {2, "value", "value"}}},
      {"device.Int32Maybe", {{1, "answer", "answer"}, {2, "value", "value"}}},
      {"device.Int64Maybe", {{1, "answer", "answer"}, {2, "value", "value"}}},
      {"device.BoolMaybe", {{1, "answer", "answer"}, {2, "value", "value"}}},
      {"device.Halvex",
       {{1, "answer", "answer"},
        {2, "platform", "platform"},
        {3, "app_version", "appVersion"},
        {13, "core", "core"},
        {4, "os_version", "osVersion"},
        {5, "device_type", "deviceType"},
        {6, "authentication", "authentication"},
        {7, "volumes", "volumes"},
        {8, "security_software", "securitySoftware"},
        {9, "authorization_settings", "authorizationSettings"},
        {10, "applications", "applications"},
        {11, "app_instance_id", "appInstanceId"},
        {12, "hardware_uuid", "hardwareUuid"},
        {14, "intune_managed_device_id", "intuneManagedDeviceId"},
        {15, "os_domain_name", "osDomainName"},
        {16, "hostname", "hostname"},
        {17, "hardware_serial_num", "hardwareSerialNum"}}},
      {"device.Halvex.OSVersion",
       {{1, "answer", "answer"},
        {2, "major", "major"},
        {3, "minor", "minor"},
        {4, "build", "build"},
        {5, "patch", "patch"},
        {6, "revision", "revision"},
        {7, "service_pack", "servicePack"},
        {8, "is_server", "isServer"},
        {9, "sdk", "sdk"},
        {10, "preview_sdk", "previewSdk"},
        {11, "incremental", "incremental"},
        {12, "security_patch", "securityPatch"}}},
      {"device.Halvex.DeviceType",
       {{1, "answer", "answer"},
        {2, "model", "model"},
        {3, "is_jailbroken", "isJailbroken"},
        {4, "manufacturer", "manufacturer"},
        {5, "is_rooted", "isRooted"}}},
      {"device.Halvex.Authentication",
       {{1, "answer", "answer"},
        {2, "login_provider_name", "loginProviderName"},
        {3, "login_provider_guid", "loginProviderGuid"},
        {4, "is_tpm_available", "isTpmAvailable"},
        {5, "is_password_set", "isPasswordSet"},
        {6, "is_biometrics_set", "isBiometricsSet"},
        {7, "is_watch_authentication_enabled", "isWatchAuthenticationEnabled"},
        {8, "is_secure_enclave_available", "isSecureEnclaveAvailable"}}},
      {"device.Halvex.SecuritySoftware", {{1, "answer", "answer"}, {2, "software", "software"}}},
      {"device.Halvex.SecuritySoftware.SoftwareInfo",
       {{1, "answer", "answer"},
        {2, "category", "category"},
        {3, "name", "name"},
        {4, "version", "version"},
        {5, "enabled", "enabled"},
        {6, "status", "status"}}},
      {"device.Halvex.SecuritySoftware.SoftwareInfo.CategoryMaybe",
       {{1, "answer", "answer"}, {2, "value", "value"}}},
      {"device.Halvex.SecuritySoftware.SoftwareInfo.StatusMaybe",
       {{1, "answer", "answer"}, {2, "value", "value"}}},
      {"device.Halvex.Volumes",
       {{1, "answer", "answer"}, {2, "volumes", "volumes"}, {3, "filevault", "filevault"}}},
      {"device.Halvex.Volumes.VolumeInfo",
       {{1, "answer", "answer"},
        {2, "name", "name"},
        {3, "is_bitlocker_enabled", "isBitlockerEnabled"},
        {4, "is_system_drive", "isSystemDrive"},
        {5, "is_encrypted", "isEncrypted"},
        {6, "is_removable", "isRemovable"}}},
      {"device.Halvex.Volumes.FileVaultStatusMaybe",
       {{1, "answer", "answer"}, {2, "value", "value"}}},
      {"device.Halvex.AuthorizationSettings",
       {{1, "answer", "answer"},
        {2, "is_localhost_service_enabled", "isLocalhostServiceEnabled"},
        {3, "is_accessibility_service_enabled", "isAccessibilityServiceEnabled"}}},
      {"device.Halvex.Applications", {{1, "answer", "answer"}, {2, "software", "software"}}},
      {"device.Halvex.Applications.Software",
       {{1, "answer", "answer"},
        {2, "architecture", "architecture"},
        {3, "install_domain", "installDomain"},
        {4, "identifier", "identifier"},
        {5, "name", "name"},
        {6, "version", "version"},
        {7, "publisher", "publisher"},
        {8, "install_location", "installLocation"},
        {9, "install_date", "installDate"},
        {10, "language", "language"}}},
  };
  return tables;
}

// The value numbered 0 is what a reader sees when a plain enumeration field is absent from the
// wire. Here that is a real state in several cases, such as FILE_VAULT_ON or FIREWALL, so swapping
// numbers would change the meaning of messages that do not even contain the field.
const std::map<std::string, std::vector<Value>>& ExpectedEnums() {
  static const std::map<std::string, std::vector<Value>> tables = {
      {"device.AnswerType", {{0, "UNSUPPORTED"}, {1, "UNKNOWN"}, {2, "ERROR"}, {3, "VALUE"}}},
      {"device.Platform",
       {{0, "UNSPECIFIED"}, {1, "MACOS"}, {2, "IOS"}, {3, "ANDROID"}, {4, "WINDOWS"}}},
      {"device.Core", {{0, "GO"}, {1, "RUST"}}},
      {"device.Halvex.SecuritySoftware.SoftwareInfo.Category",
       {{0, "FIREWALL"}, {1, "ANTIMALWARE"}, {2, "ANTISPYWARE"}, {3, "ANTIVIRUS"}}},
      {"device.Halvex.SecuritySoftware.SoftwareInfo.Status",
       {{0, "OFF"}, {1, "ON"}, {2, "SNOOZED"}, {3, "EXPIRED"}}},
      {"device.Halvex.Volumes.FileVaultStatus", {{0, "FILE_VAULT_ON"}, {1, "FILE_VAULT_OFF"}}},
      {"device.Halvex.Applications.InstallDomain",
       {{0, "DOMAIN_UNSUPPORTED"}, {1, "DOMAIN_UNKNOWN"}, {2, "DOMAIN_USER"}, {3, "DOMAIN_MACHINE"}}},
      {"device.Halvex.Applications.Arch",
       {{0, "ARCH_UNSUPPORTED"}, {1, "ARCH_UNKNOWN"}, {2, "ARCH_BIT32"}, {3, "ARCH_BIT64"}}},
  };
  return tables;
}

// Appends the values in declaration order under the full name of the enumeration. It must run once
// for each type, because a second run would append the same pairs again and the comparison would
// fail. A second name for an existing number would show up as an extra pair.
void CollectEnum(const EnumDescriptor& type, std::map<std::string, std::vector<Value>>& enums) {
  for (int v = 0; v < type.value_count(); ++v) {
    enums[type.full_name()].emplace_back(type.value(v)->number(), type.value(v)->name());
  }
}

// Records the message's own fields, then goes down into the messages and enumerations declared
// inside it. The results gather in the two maps passed by reference, which the caller starts out
// empty.
void Collect(const Descriptor& message, std::map<std::string, std::vector<Field>>& messages,
             std::map<std::string, std::vector<Value>>& enums) {
  // Asking for the entry before the loop creates it even for a message without fields, so adding
  // an empty message to the schema also shows up as a difference.
  auto& fields = messages[message.full_name()];
  for (int i = 0; i < message.field_count(); ++i) {
    const auto* field = message.field(i);
    // The JSON name is taken from the descriptor and not worked out here, so an explicit json_name
    // in the schema that differs from the usual form, such as appVersion for app_version, would be
    // noticed.
    fields.emplace_back(field->number(), field->name(), field->json_name());
  }
  for (int i = 0; i < message.nested_type_count(); ++i) {
    // Nesting goes several levels deep, for example from Halvex through SecuritySoftware and
    // SoftwareInfo to CategoryMaybe. A map field would add its generated entry message at this
    // step, and that would need a table entry too.
    Collect(*message.nested_type(i), messages, enums);
  }
  for (int i = 0; i < message.enum_type_count(); ++i) CollectEnum(*message.enum_type(i), enums);
}

TEST(SchemaTables, EveryMessageAndEnumerationIsPinned) {
  // The file descriptor is reached through one generated type, so the check covers what is
  // declared in that same schema file. Types that it imports from elsewhere would not be visited.
  const auto& file = *Qv_Halvex::descriptor()->file();
  // The keys of the expected tables begin with this package name, and KindOf cuts off a prefix of
  // just that length.
  EXPECT_EQ(file.package(), "device");
  // In proto3 a plain scalar equal to zero, false or the empty string is not written. That is why
  // the Maybe messages carry an answer beside the value: it tells a known zero from a missing
  // fact.
  EXPECT_EQ(file.syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);

  std::map<std::string, std::vector<Field>> messages;
  std::map<std::string, std::vector<Value>> enums;
  // The file lists only its top-level messages, and Collect finds the nested ones. The next line
  // does the same for top-level enumerations, which no message would lead to.
  for (int i = 0; i < file.message_type_count(); ++i) Collect(*file.message_type(i), messages, enums);
  for (int i = 0; i < file.enum_type_count(); ++i) CollectEnum(*file.enum_type(i), enums);

  // Comparing whole maps works in both directions: a type that has vanished from the schema fails,
  // and so does a new one that has not been entered in the table.
  EXPECT_EQ(messages, ExpectedMessages());
  EXPECT_EQ(enums, ExpectedEnums());
}

// Each field's kind in declaration order: a message or enumeration by its name inside the
// package, a scalar by its type, "repeated " before a list. A scalar with presence (proto3
// `optional`) would show as "optional ": none may have it, an unset scalar must stay unwritten.
const std::map<std::string, std::string>& ExpectedKinds() {
  // The kinds follow the same order as the rows in ExpectedMessages, so the two can be read side
  // by side. In device.Halvex the fourth kind, Core, belongs to the fourth row, number 13. A list
  // takes two words, as in "repeated Halvex.Volumes.VolumeInfo", so counting words does not always
  // give the position of a field.
  static const std::map<std::string, std::string> kinds = {
      {"device.Answer", "AnswerType string"},
      {"device.StringMaybe", "Answer string"},
      {"device.Int32Maybe", "Answer int32"},
      {"device.Int64Maybe", "Answer int64"},
      {"device.BoolMaybe", "Answer bool"},
      {"device.Halvex",
       "Answer Platform StringMaybe Core Halvex.OSVersion Halvex.DeviceType Halvex.Authentication "
       "Halvex.Volumes Halvex.SecuritySoftware Halvex.AuthorizationSettings Halvex.Applications "
       "StringMaybe StringMaybe StringMaybe StringMaybe StringMaybe StringMaybe"},
      {"device.Halvex.OSVersion",
       "Answer Int32Maybe Int32Maybe StringMaybe Int32Maybe Int32Maybe StringMaybe BoolMaybe "
       "Int32Maybe Int32Maybe StringMaybe StringMaybe"},
      {"device.Halvex.DeviceType", "Answer StringMaybe BoolMaybe StringMaybe BoolMaybe"},
      {"device.Halvex.Authentication",
       "Answer StringMaybe StringMaybe BoolMaybe BoolMaybe BoolMaybe BoolMaybe BoolMaybe"},
      {"device.Halvex.SecuritySoftware", "Answer repeated Halvex.SecuritySoftware.SoftwareInfo"},
      {"device.Halvex.SecuritySoftware.SoftwareInfo",
       "Answer Halvex.SecuritySoftware.SoftwareInfo.CategoryMaybe StringMaybe StringMaybe "
       "BoolMaybe Halvex.SecuritySoftware.SoftwareInfo.StatusMaybe"},
      {"device.Halvex.SecuritySoftware.SoftwareInfo.CategoryMaybe",
       "Answer Halvex.SecuritySoftware.SoftwareInfo.Category"},
      {"device.Halvex.SecuritySoftware.SoftwareInfo.StatusMaybe",
       "Answer Halvex.SecuritySoftware.SoftwareInfo.Status"},
      {"device.Halvex.Volumes",
       "Answer repeated Halvex.Volumes.VolumeInfo Halvex.Volumes.FileVaultStatusMaybe"},
      {"device.Halvex.Volumes.VolumeInfo",
       "Answer StringMaybe BoolMaybe BoolMaybe BoolMaybe BoolMaybe"},
      {"device.Halvex.Volumes.FileVaultStatusMaybe", "Answer Halvex.Volumes.FileVaultStatus"},
      {"device.Halvex.AuthorizationSettings", "Answer BoolMaybe BoolMaybe"},
      {"device.Halvex.Applications", "Answer repeated Halvex.Applications.Software"},
      {"device.Halvex.Applications.Software",
       "Answer Halvex.Applications.Arch Halvex.Applications.InstallDomain StringMaybe StringMaybe "
       "StringMaybe StringMaybe StringMaybe StringMaybe StringMaybe"},
  };
  return kinds;
}

// Builds the text from left to right: the label first, if there is one, then the type. A repeated
// field of messages therefore reads "repeated " followed by the message name.
std::string KindOf(const google::protobuf::FieldDescriptor& field) {
  std::string kind;
  if (field.is_repeated()) kind += "repeated ";
  // Singular message fields have presence by nature, so they are left out of this test; otherwise
  // each of them would be marked optional. A scalar inside a oneof has presence as well and would
  // get the same mark.
  if (field.message_type() == nullptr && field.has_presence()) kind += "optional ";
  if (field.message_type() != nullptr) {
    // The literal's size counts its closing null character, so subtracting 1 gives 7 and
    // "device.Halvex.OSVersion" becomes "Halvex.OSVersion". This presumes that the type lies in
    // the package device, and the same holds for enumerations below.
    kind += field.message_type()->full_name().substr(sizeof("device.") - 1);
  } else if (field.enum_type() != nullptr) {
    kind += field.enum_type()->full_name().substr(sizeof("device.") - 1);
  } else {
    // This is the type as declared in the schema, not the C++ type. A change from int32 to sint32
    // keeps the C++ type but alters the encoding, and it is noticed here.
    kind += field.type_name();
  }
  return kind;
}

// Joins the kinds of the message's fields with single spaces, so device.Answer with its type and
// error fields gives "AnswerType string". Nested messages follow by recursion and get entries of
// their own.
void CollectKinds(const Descriptor& message, std::map<std::string, std::string>& kinds) {
  std::string& line = kinds[message.full_name()];
  for (int i = 0; i < message.field_count(); ++i) {
    if (i > 0) line += ' ';
    line += KindOf(*message.field(i));
  }
  for (int i = 0; i < message.nested_type_count(); ++i) CollectKinds(*message.nested_type(i), kinds);
}

// The tables of numbers and names do not show a change of type. If the value of Int32Maybe became
// an int64, its number and both names would stay the same and only this test would fail.
TEST(SchemaTables, EveryFieldHasItsTypeAndLabel) {
  const auto& file = *Qv_Halvex::descriptor()->file();
  std::map<std::string, std::string> kinds;
  for (int i = 0; i < file.message_type_count(); ++i) CollectKinds(*file.message_type(i), kinds);
  EXPECT_EQ(kinds, ExpectedKinds());
}

// Ties the C++ names used by the code to the names in the schema, which do not have the Qv_
// prefix. DebugText builds its heading from the schema name, so it depends on the two differing in
// just this way.
TEST(SchemaTables, SystemNamesAreTheGeneratedTypes) {
  EXPECT_EQ(Qv_Halvex::descriptor()->full_name(), "device.Halvex");
  EXPECT_EQ(Qv_Halvex::OSVersion::descriptor()->full_name(), "device.Halvex.OSVersion");
  EXPECT_EQ(Qv_Halvex::Volumes::FileVaultStatusMaybe::descriptor()->full_name(),
            "device.Halvex.Volumes.FileVaultStatusMaybe");
  EXPECT_EQ(Qv_Answer::descriptor()->full_name(), "device.Answer");
  // A generated enumeration is no class and has no descriptor function of its own, so its
  // descriptor comes from this template.
  EXPECT_EQ(google::protobuf::GetEnumDescriptor<Qv_AnswerType>()->full_name(), "device.AnswerType");
  EXPECT_EQ(google::protobuf::GetEnumDescriptor<Qv_Platform>()->full_name(), "device.Platform");
  EXPECT_EQ(google::protobuf::GetEnumDescriptor<Qv_Core>()->full_name(), "device.Core");
}

}  // namespace
}  // namespace halvex::schema
