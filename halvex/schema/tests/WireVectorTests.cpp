// Byte and JSON vectors of the posture schema: what each message writes on the wire and in proto3
// JSON, and what decoding keeps (unknown fields, unrecognised enumeration numbers, merging).

#include "SchemaTestSupport.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace halvex::schema {
namespace {

using google::protobuf::Message;
using testing::FromHex;
using testing::ToHex;
using SoftwareInfo = Qv_Halvex::SecuritySoftware::SoftwareInfo;
using Volumes = Qv_Halvex::Volumes;
using Applications = Qv_Halvex::Applications;

using Builder = std::function<std::unique_ptr<Message>()>;

// The caller names M and the compiler deduces Fill, which lets the rows pass generic lambdas
// taking auto&. The fill function is captured by copy, so the stored builder does not depend on
// the row expression that made it. Each call produces a new message that the caller owns.
template <class M, class Fill>
Builder Build(Fill fill) {
  return [fill] {
    auto message = std::make_unique<M>();
    fill(*message);
    return std::unique_ptr<Message>(std::move(message));
  };
}

// Gives a message with nothing set. The first table uses it for default rows, the second as the
// target to decode into. The explicit base pointer in the return fixes the type the lambda
// returns.
template <class M>
Builder Empty() {
  return [] { return std::unique_ptr<Message>(std::make_unique<M>()); };
}

// Sets the answer and leaves the value alone, unlike testing::SetValue. Rows can thus show a
// wrapper that reports VALUE while its value stays at the default and is not written.
void SetValueAnswer(Qv_Answer& answer) { answer.set_type(device::VALUE); }

// The hex text must be lowercase without spaces, since it is compared with ToHex as a whole.
// Adjacent literals are joined by the compiler; where they are split is a reading aid and may even
// fall inside a byte. A null pointer is not expected in these fields.
struct WireVector {
  const char* name;
  Builder build;
  const char* hex;
  const char* json;
};

// Builder -> wire bytes -> JSON text. Every row also decodes its bytes, and then its JSON text,
// into a fresh message of the same type and expects a message equal to the one built: presence
// and the values left out (FIREWALL, FILE_VAULT_ON, false) survive both round trips.
const std::vector<WireVector>& BuiltVectors() {
  // Built on the first call and kept for the rest of the run. The lambdas are stored here and run
  // when a test calls build. In the number rows, int32 -1 is extended to 64 bits, and at seven
  // bits per byte that takes ten bytes. 5000000000 fits in five, and JSON quotes it because 64-bit
  // integers are written as strings there.
  static const std::vector<WireVector> vectors = {
      // The answer record.
      {"default answer", Empty<Qv_Answer>(), "", "{}"},
      {"answer VALUE", Build<Qv_Answer>([](auto& m) { m.set_type(device::VALUE); }), "0803",
       R"({"type":"VALUE"})"},
      {"answer ERROR with text",
       Build<Qv_Answer>([](auto& m) {
         // ERROR is number 2, giving 08 02. The text follows as field 2: key 12, length 1, then 78
         // for x. An UNSUPPORTED answer has number 0, so the next row starts directly with its
         // text.
         m.set_type(device::ERROR);
         m.set_error("x");
       }),
       "0802120178", R"({"type":"ERROR","error":"x"})"},
      {"answer UNSUPPORTED with text writes only the text",
       Build<Qv_Answer>([](auto& m) { m.set_error("e"); }), "120165", R"({"error":"e"})"},

      // The Maybe wrappers.
      {"new string wrapper", Empty<Qv_StringMaybe>(), "", "{}"},
      {"new int32 wrapper", Empty<Qv_Int32Maybe>(), "", "{}"},
      {"new int64 wrapper", Empty<Qv_Int64Maybe>(), "", "{}"},
      {"new bool wrapper", Empty<Qv_BoolMaybe>(), "", "{}"},
      {"string VALUE ab",
       Build<Qv_StringMaybe>([](auto& m) {
         // The answer is a message of its own: key 0a, length 2, then 08 03. The value follows
         // with key 12, length 2 and the bytes 61 62.
         SetValueAnswer(*m.mutable_answer());
         m.set_value("ab");
       }),
       "0a02080312026162", R"({"answer":{"type":"VALUE"},"value":"ab"})"},
      {"bool VALUE false leaves the value out",
       Build<Qv_BoolMaybe>([](auto& m) { SetValueAnswer(*m.mutable_answer()); }), "0a020803",
       R"({"answer":{"type":"VALUE"}})"},
      {"int32 -1 is a ten-byte varint", Build<Qv_Int32Maybe>([](auto& m) { m.set_value(-1); }),
       "10ffffffffffffffffff01", R"({"value":-1})"},
      {"int64 is a JSON string", Build<Qv_Int64Maybe>([](auto& m) { m.set_value(5000000000); }),
       "1080e497d012", R"({"value":"5000000000"})"},
      {"answer touched in place stays present",
       Build<Qv_StringMaybe>([](auto& m) { m.mutable_answer()->set_type(device::UNSUPPORTED); }),
       "0a00", R"({"answer":{}})"},
      {"missing app instance identifier",
       Build<Qv_StringMaybe>([](auto& m) { m.mutable_answer()->set_type(device::ERROR); }),
       "0a020802", R"({"answer":{"type":"ERROR"}})"},

      // The root message.
      {"new root", Empty<Qv_Halvex>(), "", "{}"},
      {"root platform MACOS", Build<Qv_Halvex>([](auto& m) { m.set_platform(device::MACOS); }),
       "1001", R"({"platform":"MACOS"})"},
      {"root core RUST", Build<Qv_Halvex>([](auto& m) { m.set_core(device::RUST); }), "6801",
       R"({"core":"RUST"})"},
      {"root core declared fourth is written between 12 and 16",
       Build<Qv_Halvex>([](auto& m) {
         // Set in the order 16, 13, 12 but written by field number: 62 is field 12 (12 * 8 + 2),
         // 68 is field 13 (13 * 8) and 82 01 is field 16. The JSON text follows the same order.
         m.mutable_hostname()->set_value("h");
         m.set_core(device::RUST);
         m.mutable_hardware_uuid()->set_value("u");
       }),
       "62031201756801820103120168",
       R"({"hardwareUuid":{"value":"u"},"core":"RUST","hostname":{"value":"h"}})"},
      {"root empty answer", Build<Qv_Halvex>([](auto& m) { m.mutable_answer(); }), "0a00",
       R"({"answer":{}})"},
      {"root JSON names of the ID accessors",
       Build<Qv_Halvex>([](auto& m) {
         // The keys 5a and 72 are fields 11 and 14. The JSON names are derived from the proto
         // names, which gives Id and not ID.
         m.mutable_app_instance_id()->set_value("a");
         m.mutable_intune_managed_device_id()->set_value("i");
       }),
       "5a031201617203120169", R"({"appInstanceId":{"value":"a"},"intuneManagedDeviceId":{"value":"i"}})"},
      {"root two-byte keys of fields 16 and 17",
       Build<Qv_Halvex>([](auto& m) {
         // 16 * 8 + 2 = 130 and 17 * 8 + 2 = 138 no longer fit in the seven bits of one varint
         // byte, hence 82 01 and 8a 01.
         m.mutable_hostname();
         m.mutable_hardware_serial_num();
       }),
       "820100" "8a0100", R"({"hostname":{},"hardwareSerialNum":{}})"},
      {"root sections keep their keys",
       Build<Qv_Halvex>([](auto& m) {
         // Fields 7, 8 and 9 give the keys 3a, 42 and 4a, each followed by a zero length. Sections
         // without content are still written because they are present.
         m.mutable_volumes();
         m.mutable_security_software();
         m.mutable_authorization_settings();
       }),
       "3a0042004a00", R"({"volumes":{},"securitySoftware":{},"authorizationSettings":{}})"},

      // Applications.
      {"software arch BIT64",
       Build<Applications::Software>([](auto& m) { m.set_architecture(Applications::ARCH_BIT64); }),
       "1003", R"({"architecture":"ARCH_BIT64"})"},
      {"software install domain MACHINE",
       Build<Applications::Software>(
           [](auto& m) { m.set_install_domain(Applications::DOMAIN_MACHINE); }),
       "1803", R"({"installDomain":"DOMAIN_MACHINE"})"},
      {"software default version written when set",
       Build<Applications::Software>([](auto& m) { m.mutable_version(); }), "3200",
       R"({"version":{}})"},
      {"applications without agents",
       Build<Applications>([](auto& m) { SetValueAnswer(*m.mutable_answer()); }), "0a020803",
       R"({"answer":{"type":"VALUE"}})"},
      {"applications entry from agent detection",
       Build<Applications>([](auto& m) {
         // Each of the four wrappers takes five bytes: key, length 3, then 12 01 and the letter.
         // The entry length is therefore 20, or 14 in hex. The keys 22, 2a, 3a and 42 are fields
         // 4, 5, 7 and 8; version, field 6, was not touched and leaves no trace. The entry and its
         // wrappers have no answers, so JSON shows none.
         auto& app = *m.add_software();
         app.mutable_identifier()->set_value("i");
         app.mutable_name()->set_value("n");
         app.mutable_publisher()->set_value("p");
         app.mutable_install_location()->set_value("l");
       }),
       "12142203120169" "2a0312016e" "3a03120170" "4203120" "16c",
       R"({"software":[{"identifier":{"value":"i"},"name":{"value":"n"},"publisher":{"value":"p"},"installLocation":{"value":"l"}}]})"},

      // OS version, device type, authentication.
      {"os version default service pack",
       Build<Qv_Halvex::OSVersion>([](auto& m) { m.mutable_service_pack(); }), "3a00",
       R"({"servicePack":{}})"},
      {"os version default answer",
       Build<Qv_Halvex::OSVersion>([](auto& m) { m.mutable_answer(); }), "0a00",
       R"({"answer":{}})"},
      {"os version build error",
       Build<Qv_Halvex::OSVersion>([](auto& m) {
         // The second call returns the same answer record, so the type set first is kept. The
         // lengths add up from the inside: 2 bytes of type and 5 of text make 7, and the answer's
         // own key and length bring the build wrapper to 9.
         m.mutable_build()->mutable_answer()->set_type(device::ERROR);
         m.mutable_build()->mutable_answer()->set_error("bad");
       }),
       "2209" "0a07" "0802" "1203626164",
       R"({"build":{"answer":{"type":"ERROR","error":"bad"}}})"},
      {"device type as the probes build it",
       Build<Qv_Halvex::DeviceType>([](auto& m) {
         // The model wrapper holds 4 bytes of answer and 9 of text, 13 or 0d in total; the
         // manufacturer holds 4 and 7, 11 or 0b. Field 3, the jailbreak wrapper, is absent here,
         // while the next row has it present and empty.
         SetValueAnswer(*m.mutable_answer());
         SetValueAnswer(*m.mutable_model()->mutable_answer());
         m.mutable_model()->set_value("Mac14,2");
         SetValueAnswer(*m.mutable_manufacturer()->mutable_answer());
         m.mutable_manufacturer()->set_value("Apple");
       }),
       "0a020803" "120d0a0208031207" "4d616331342c32" "220b0a02080312054170706c65",
       R"({"answer":{"type":"VALUE"},"model":{"answer":{"type":"VALUE"},"value":"Mac14,2"},)"
       R"("manufacturer":{"answer":{"type":"VALUE"},"value":"Apple"}})"},
      {"device type default jailbreak wrapper",
       Build<Qv_Halvex::DeviceType>([](auto& m) { m.mutable_is_jailbroken(); }), "1a00",
       R"({"isJailbroken":{}})"},
      {"authentication answer VALUE",
       Build<Qv_Halvex::Authentication>([](auto& m) { SetValueAnswer(*m.mutable_answer()); }),
       "0a020803", R"({"answer":{"type":"VALUE"}})"},
      {"authentication password set",
       Build<Qv_Halvex::Authentication>([](auto& m) {
         // True adds 10 01 after the answer, for a length of 6. The next row leaves the flag
         // false, so the length drops to 4 and the VALUE answer is the one sign that false was
         // read.
         SetValueAnswer(*m.mutable_is_password_set()->mutable_answer());
         m.mutable_is_password_set()->set_value(true);
       }),
       "2a060a0208031001", R"({"isPasswordSet":{"answer":{"type":"VALUE"},"value":true}})"},
      {"authentication biometrics false",
       Build<Qv_Halvex::Authentication>(
           [](auto& m) { SetValueAnswer(*m.mutable_is_biometrics_set()->mutable_answer()); }),
       "32040a020803", R"({"isBiometricsSet":{"answer":{"type":"VALUE"}}})"},
      {"authentication watch unsupported but written",
       Build<Qv_Halvex::Authentication>([](auto& m) {
         // UNSUPPORTED is 0, so the type itself produces no bytes. Touching the answer still makes
         // it present, which is why 0a 00 remains inside the wrapper.
         m.mutable_is_watch_authentication_enabled()->mutable_answer()->set_type(
             device::UNSUPPORTED);
       }),
       "3a020a00", R"({"isWatchAuthenticationEnabled":{"answer":{}}})"},

      // Security software.
      {"security software default answer",
       Build<Qv_Halvex::SecuritySoftware>([](auto& m) { m.mutable_answer(); }), "0a00",
       R"({"answer":{}})"},
      {"category ANTIMALWARE",
       Build<SoftwareInfo::CategoryMaybe>([](auto& m) {
         SetValueAnswer(*m.mutable_answer());
         // ANTIMALWARE is number 1 and is written as 10 01, in contrast to the next row.
         m.set_value(SoftwareInfo::ANTIMALWARE);
       }),
       "0a0208031001", R"({"answer":{"type":"VALUE"},"value":"ANTIMALWARE"})"},
      {"category FIREWALL is never written",
       Build<SoftwareInfo::CategoryMaybe>([](auto& m) {
         SetValueAnswer(*m.mutable_answer());
         // FIREWALL is number 0, the default, so setting it leaves the same bytes as leaving the
         // value alone. A reader gets FIREWALL back from the default and has to look at the answer
         // to know whether it was reported.
         m.set_value(SoftwareInfo::FIREWALL);
       }),
       "0a020803", R"({"answer":{"type":"VALUE"}})"},
      {"status ON",
       Build<SoftwareInfo::StatusMaybe>([](auto& m) {
         SetValueAnswer(*m.mutable_answer());
         // The status follows the same pattern as the category: ON is 1 and is written, OFF in the
         // next row is 0 and is not.
         m.set_value(SoftwareInfo::ON);
       }),
       "0a0208031001", R"({"answer":{"type":"VALUE"},"value":"ON"})"},
      {"status OFF is never written",
       Build<SoftwareInfo::StatusMaybe>([](auto& m) {
         SetValueAnswer(*m.mutable_answer());
         m.set_value(SoftwareInfo::OFF);
       }),
       "0a020803", R"({"answer":{"type":"VALUE"}})"},
      {"security software with two entries in list order",
       Build<Qv_Halvex::SecuritySoftware>([](auto& m) {
         // Entries are written in the order they are added. The second one nests two lengths: the
         // answer has 2 bytes of type and 3 of text, 5 in total, and its key and length make the
         // entry 7 bytes long.
         SetValueAnswer(*m.mutable_answer());
         SetValueAnswer(*m.add_software()->mutable_answer());
         auto& failed = *m.add_software()->mutable_answer();
         failed.set_type(device::ERROR);
         failed.set_error("x");
       }),
       "0a020803" "12040a020803" "12070a050802120178",
       R"({"answer":{"type":"VALUE"},"software":[{"answer":{"type":"VALUE"}},)"
       R"({"answer":{"type":"ERROR","error":"x"}}]})"},
      {"category wrapper with nothing set is still written",
       Build<SoftwareInfo>([](auto& m) { m.mutable_category(); }), "1200", R"({"category":{}})"},

      // Volumes.
      {"FileVault off",
       Build<Volumes::FileVaultStatusMaybe>([](auto& m) {
         // OFF is number 1 and ON is number 0, so it is the off state that shows up in the bytes.
         SetValueAnswer(*m.mutable_answer());
         m.set_value(Volumes::FILE_VAULT_OFF);
       }),
       "0a0208031001", R"({"answer":{"type":"VALUE"},"value":"FILE_VAULT_OFF"})"},
      {"FileVault on is never written",
       Build<Volumes::FileVaultStatusMaybe>([](auto& m) {
         SetValueAnswer(*m.mutable_answer());
         // An encoded ON status differs from an unread one by its answer alone: 08 03 here, 08 01
         // in the unknown row that follows.
         m.set_value(Volumes::FILE_VAULT_ON);
       }),
       "0a020803", R"({"answer":{"type":"VALUE"}})"},
      {"FileVault unknown",
       Build<Volumes::FileVaultStatusMaybe>(
           [](auto& m) { m.mutable_answer()->set_type(device::UNKNOWN); }),
       "0a020801", R"({"answer":{"type":"UNKNOWN"}})"},
      {"volumes with one removable volume and FileVault off",
       Build<Volumes>([](auto& m) {
         // The volume entry is 12 bytes, 0c: 4 for its answer and 8 for field 6, the removable
         // flag, whose wrapper again holds an answer and 10 01. FileVault is field 3 of the
         // section and so comes after the list, whatever the order of the calls.
         SetValueAnswer(*m.mutable_answer());
         auto& volume = *m.add_volumes();
         SetValueAnswer(*volume.mutable_answer());
         SetValueAnswer(*volume.mutable_is_removable()->mutable_answer());
         volume.mutable_is_removable()->set_value(true);
         SetValueAnswer(*m.mutable_filevault()->mutable_answer());
         m.mutable_filevault()->set_value(Volumes::FILE_VAULT_OFF);
       }),
       "0a020803" "120c0a020803320" "60a0208031001" "1a060a0208031001",
       R"({"answer":{"type":"VALUE"},"volumes":[{"answer":{"type":"VALUE"},)"
       R"("isRemovable":{"answer":{"type":"VALUE"},"value":true}}],)"
       R"("filevault":{"answer":{"type":"VALUE"},"value":"FILE_VAULT_OFF"}})"},
      {"volume not encrypted",
       Build<Volumes::VolumeInfo>(
           [](auto& m) { SetValueAnswer(*m.mutable_is_encrypted()->mutable_answer()); }),
       "2a040a020803", R"({"isEncrypted":{"answer":{"type":"VALUE"}}})"},
      {"volumes with an empty FileVault wrapper",
       Build<Volumes>([](auto& m) { m.mutable_filevault(); }), "1a00", R"({"filevault":{}})"},

      // Authorization settings.
      {"authorization settings from another platform",
       Build<Qv_Halvex::AuthorizationSettings>([](auto& m) {
         // The first wrapper is 6 bytes long because its value is true; the second has an answer
         // but a false value and stays at 4.
         SetValueAnswer(*m.mutable_answer());
         SetValueAnswer(*m.mutable_is_localhost_service_enabled()->mutable_answer());
         m.mutable_is_localhost_service_enabled()->set_value(true);
         SetValueAnswer(*m.mutable_is_accessibility_service_enabled()->mutable_answer());
       }),
       "0a020803" "12060a0208031001" "1a040a020803",
       R"({"answer":{"type":"VALUE"},"isLocalhostServiceEnabled":{"answer":{"type":"VALUE"},)"
       R"("value":true},"isAccessibilityServiceEnabled":{"answer":{"type":"VALUE"}}})"},
      {"authorization settings empty localhost wrapper",
       Build<Qv_Halvex::AuthorizationSettings>(
           [](auto& m) { m.mutable_is_localhost_service_enabled(); }),
       "1200", R"({"isLocalhostServiceEnabled":{}})"},
  };
  return vectors;
}

// A failed ASSERT ends the whole test, so later rows are not run; a failed EXPECT lets the row and
// the loop go on. ASSERT guards the steps whose result is used right afterwards, such as an
// optional about to be dereferenced or a message about to be compared.
TEST(WireVectors, BuiltMessagesEncodeToTheirBytesAndJson) {
  for (const WireVector& vector : BuiltVectors()) {
    SCOPED_TRACE(vector.name);
    const std::unique_ptr<Message> message = vector.build();
    const auto bytes = ToBytes(*message);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(ToHex(*bytes), vector.hex);
    const auto json = ToJsonText(*message);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, vector.json);

    // New() creates an empty message of the same concrete type through the base class, so the loop
    // needs no knowledge of the row's type. The caller owns the result, which is why it goes
    // straight into a unique_ptr.
    std::unique_ptr<Message> decoded(message->New());
    // Decodes the literal from the table and not the bytes just produced, so reading is checked
    // against the expected encoding even when writing has already failed.
    ASSERT_TRUE(decoded->ParseFromString(FromHex(vector.hex)));
    EXPECT_TRUE(Equal(*decoded, *message));

    std::unique_ptr<Message> fromJson(message->New());
    // The JSON text has to carry presence as well: an empty object such as {"answer":{}} must
    // bring back a present, empty message for the two to compare equal.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(vector.json, fromJson.get()).ok());
    EXPECT_TRUE(Equal(*fromJson, *message));
  }
}

// Input and re-encoded bytes are separate because decoding may normalise. In the merge row the
// answer arrives twice, as 08 03 and as 12 01 78; the two are combined into one answer of 2 + 3 =
// 5 bytes, written once as 0a 05.
struct DecodeVector {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* input;
  const char* reencoded;
  const char* json;
};

// Wire input -> decoded message -> re-encoded bytes and JSON text.
TEST(WireVectors, DecodedMessagesKeepWhatTheyDoNotKnow) {
  // Unknown fields move behind the declared ones but keep their order among themselves: field 18
  // arrives before field 16 and leaves after it, while 19 before 18 stays that way. Inside a
  // section they stay in that section, as with 38 05 within the 10 bytes after 4a 0a. List entries
  // may stand on both sides of field 1; they are collected after it in arrival order. An explicit
  // platform 0 is read but not written again, being the default.
  const std::vector<DecodeVector> vectors = {
      {"unrecognised answer type", Empty<Qv_Answer>(), "0809", "0809", R"({"type":9})"},
      {"unrecognised platform", Empty<Qv_Halvex>(), "1009", "1009", R"({"platform":9})"},
      {"platform 0 is not written back", Empty<Qv_Halvex>(), "1000", "", "{}"},
      {"unknown root field is written after the declared ones", Empty<Qv_Halvex>(),
       "900101" "820100", "820100" "900101", R"({"hostname":{}})"},
      {"unknown fields keep their order", Empty<Qv_Halvex>(), "98010290010a", "98010290010a",
       "{}"},
      {"unrecognised install domain", Empty<Applications::Software>(), "1809", "1809",
       R"({"installDomain":9})"},
      {"unknown field at the end of an entry", Empty<SoftwareInfo>(), "0a0208034801",
       "0a0208034801", R"({"answer":{"type":"VALUE"}})"},
      {"unrecognised category", Empty<SoftwareInfo::CategoryMaybe>(), "1007", "1007",
       R"({"value":7})"},
      {"unrecognised FileVault status", Empty<Volumes::FileVaultStatusMaybe>(), "1007", "1007",
       R"({"value":7})"},
      {"list entries collect around field 1 in input order", Empty<Qv_Halvex::SecuritySoftware>(),
       "12020a00" "0a020803" "12040a020803", "0a020803" "12020a00" "12040a020803",
       R"({"answer":{"type":"VALUE"},"software":[{"answer":{}},{"answer":{"type":"VALUE"}}]})"},
      {"a repeated message field merges", Empty<Qv_StringMaybe>(), "0a020803" "0a03120178",
       "0a050803120178", R"({"answer":{"type":"VALUE","error":"x"}})"},
      {"another platform's authorization settings survive", Empty<Qv_Halvex>(),
       "4a0a" "0a020803" "1200" "1a00" "3805", "4a0a" "0a020803" "1200" "1a00" "3805",
       R"({"authorizationSettings":{"answer":{"type":"VALUE"},"isLocalhostServiceEnabled":{},)"
       R"("isAccessibilityServiceEnabled":{}}})"},
      {"volume fields of another platform survive", Empty<Volumes::VolumeInfo>(), "1a00" "2200",
       "1a00" "2200", R"({"isBitlockerEnabled":{},"isSystemDrive":{}})"},
  };
  for (const DecodeVector& vector : vectors) {
    SCOPED_TRACE(vector.name);
    std::unique_ptr<Message> message = vector.make();
    ASSERT_TRUE(message->ParseFromString(FromHex(vector.input)));
    const auto bytes = ToBytes(*message);
    ASSERT_TRUE(bytes.has_value());
    // Declared fields come out by number with default values dropped, followed by the unknown
    // bytes, so this can differ from the input without any loss of content.
    EXPECT_EQ(ToHex(*bytes), vector.reencoded);
    const auto json = ToJsonText(*message);
    ASSERT_TRUE(json.has_value());
    // JSON has no place for unknown fields, so the rows with fields 18 and 19 expect them in the
    // bytes above and not here. An unrecognised enumeration number is printed as a bare number
    // because it has no name.
    EXPECT_EQ(*json, vector.json);
  }
}

TEST(WireVectors, UnrecognisedEnumerationNumbersKeepTheirNumber) {
  Qv_Halvex root;
  ASSERT_TRUE(root.ParseFromString(FromHex("1009")));
  // The number 9 stays in the field itself and is not moved to the unknown fields, so the accessor
  // returns it as a value outside the declared cases.
  EXPECT_EQ(static_cast<int>(root.platform()), 9);
  EXPECT_FALSE(IsRecognised(root.platform()));

  Volumes::FileVaultStatusMaybe wrapper;
  ASSERT_TRUE(wrapper.ParseFromString(FromHex("1007")));
  // The value 7 must not fall back to the default, since that would read as FILE_VAULT_ON. A
  // switch over such a value needs a branch for numbers it does not know.
  EXPECT_NE(wrapper.value(), Volumes::FILE_VAULT_ON);
  EXPECT_NE(wrapper.value(), Volumes::FILE_VAULT_OFF);
}

TEST(WireVectors, MalformedInputFailsToDecode) {
  // The first input promises five bytes and has none. In the second the answer ends inside a
  // varint, as 99 has its continuation bit set. The third stops after a key that needs a length,
  // and the last is a key that is itself unfinished.
  for (const char* hex : {"0a05", "0a020899", "12", "ff"}) {
    SCOPED_TRACE(hex);
    Qv_Halvex root;
    EXPECT_FALSE(root.ParseFromString(FromHex(hex)));
  }
}

}  // namespace
}  // namespace halvex::schema
