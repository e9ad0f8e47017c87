// The operations the schema adds on top of the protobuf runtime: equality and hash, debug text,
// unknown-field bytes, enumeration helpers, JSON dictionary and the UTF-8 rule for texts.

#include "SchemaTestSupport.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

namespace halvex::schema {
namespace {

using testing::FromHex;
using testing::FullPosture;
using testing::ToHex;

// EXPECT_TRUE is used because the ASSERT macros return without a value and so do not compile in a
// function that returns one. After a failed parse the test therefore goes on with whatever the
// root holds. An empty string parses to a new root.
Qv_Halvex Decoded(const char* hex) {
  Qv_Halvex root;
  EXPECT_TRUE(root.ParseFromString(FromHex(hex)));
  return root;
}

TEST(Equality, UnknownFieldsCountInTheirOrder) {
  // The keys 90 01 and 98 01 are the varints 144 and 152, that is 18 * 8 and 19 * 8: varint fields
  // 18 and 19, above the root's highest declared number, 17. They are kept as unknown fields in
  // the order they arrive.
  const Qv_Halvex a = Decoded("0a00" "900101" "980102");
  const Qv_Halvex swapped = Decoded("0a00" "980102" "900101");
  const Qv_Halvex without = Decoded("0a00");
  EXPECT_FALSE(a == swapped);
  EXPECT_FALSE(a == without);
  EXPECT_TRUE(a == Decoded("0a00" "900101" "980102"));
  // Both read alike through every accessor.
  EXPECT_TRUE(a.answer() == swapped.answer());
}

TEST(Equality, AbsentAndPresentEmptyFieldsDiffer) {
  // One row per message field of the root: making it present with an empty message breaks
  // equality with a new root, and clearing it restores it.
  const Qv_Halvex fresh;
  const auto* descriptor = Qv_Halvex::descriptor();
  int messageFields = 0;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    // Platform and core are plain enumerations without presence, so an unset one and one set to
    // its zero value are the same and the rule does not apply to them.
    if (field->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) continue;
    ++messageFields;
    SCOPED_TRACE(field->name());
    Qv_Halvex root;
    // Asking for the mutable message is enough to make the field present; nothing inside it has to
    // be set.
    root.GetReflection()->MutableMessage(&root, field);
    EXPECT_TRUE(root.GetReflection()->HasField(root, field));
    EXPECT_FALSE(root == fresh);
    // An empty message is written as its key and a zero length byte. Field 1 gives 0a00, four hex
    // digits; from field 16 on the key exceeds 127 and takes two bytes, so 820100 has six.
    EXPECT_EQ(ToHex(*ToBytes(root)).size(), field->number() < 16 ? 4u : 6u);
    root.GetReflection()->ClearField(&root, field);
    EXPECT_TRUE(root == fresh);
  }
  // The 17 declared fields less platform and core. Adding a message field to the root means
  // raising this number.
  EXPECT_EQ(messageFields, 15);

  Qv_Halvex::Volumes withWrapper;
  withWrapper.mutable_filevault();
  EXPECT_FALSE(withWrapper == Qv_Halvex::Volumes());
}

TEST(Equality, CopiesAreIndependentValues) {
  const Qv_Halvex original = FullPosture();
  Qv_Halvex copy = original;
  EXPECT_TRUE(copy == original);

  // Both changes reach below the top level, the second through a list entry and its wrapper, so
  // storage shared between the two roots would show in the original.
  copy.mutable_hostname()->set_value("other");
  copy.mutable_volumes()->mutable_volumes(0)->mutable_name()->set_value("renamed");
  EXPECT_EQ(original.hostname().value(), "corvane-test.local");
  EXPECT_EQ(original.volumes().volumes(0).name().value(), "Macintosh HD");
  EXPECT_FALSE(copy == original);

  // A section read out, changed and written back changes only the root it is written to.
  Qv_Halvex::SecuritySoftware section = original.security_software();
  // Exchanges XProtect and MRT, the first two entries FullPosture adds, in the section's own copy
  // of the list.
  section.mutable_software()->SwapElements(0, 1);
  Qv_Halvex target = original;
  *target.mutable_security_software() = section;
  EXPECT_FALSE(target == original);
  EXPECT_EQ(original.security_software().software(0).name().value(), "XProtect");
  // Same entries in another order are unequal.
  EXPECT_FALSE(section == original.security_software());
}

TEST(Equality, AnswersDifferingOnlyInTheErrorTextAreUnequal) {
  Qv_Answer withText;
  withText.set_type(device::ERROR);
  withText.set_error("x");
  Qv_Answer withoutText;
  withoutText.set_type(device::ERROR);
  EXPECT_FALSE(withText == withoutText);
  EXPECT_TRUE(Qv_Answer() == Qv_Answer());
  // An unrecognised case carrying a declared number is that case.
  Qv_Answer byNumber;
  byNumber.set_type(static_cast<Qv_AnswerType>(2));
  EXPECT_TRUE(byNumber == withoutText);
}

TEST(Equality, MessagesOfDifferentTypesAreUnequalEvenWhenBothAreEmpty) {
  // Both sides encode to zero bytes, so comparing encodings alone would call them equal; the
  // message type has to count as well.
  EXPECT_FALSE(Equal(Qv_StringMaybe(), Qv_BoolMaybe()));
  EXPECT_TRUE(Equal(Qv_StringMaybe(), Qv_StringMaybe()));
  EXPECT_TRUE(Qv_Halvex() == Qv_Halvex());
}

TEST(Hash, EqualMessagesHashAlike) {
  const Qv_Halvex full = FullPosture();
  Qv_Halvex decoded;
  // One message comes from setters and the other from the parser. Their hashes must agree whatever
  // way the content got there, or hashed containers would hold duplicates.
  ASSERT_TRUE(decoded.ParseFromString(*ToBytes(full)));
  EXPECT_EQ(std::hash<Qv_Halvex>{}(full), std::hash<Qv_Halvex>{}(decoded));
  EXPECT_EQ(Hash(full), MessageHash{}(decoded));

  // The first two elements collapse into one. The new root and the root from 0a00 stay apart
  // because the latter has a present, empty answer, which leaves three.
  std::unordered_set<Qv_Halvex> set{full, decoded, Qv_Halvex(), Decoded("0a00")};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(Decoded("")));
}

TEST(DebugText, NamesTheSystemTypeThenPrintsTextFormat) {
  Qv_Halvex::OSVersion os;
  os.mutable_answer()->set_type(device::VALUE);
  os.mutable_build()->set_value("23C71");
  EXPECT_EQ(DebugText(os),
            "Halvex.Qv_Halvex.OSVersion:\n"
            "answer {\n  type: VALUE\n}\nbuild {\n  value: \"23C71\"\n}\n");
  EXPECT_EQ(DebugText(Qv_Answer()), "Halvex.Qv_Answer:\n");
  EXPECT_EQ(DebugText(Qv_Halvex::SecuritySoftware::SoftwareInfo::CategoryMaybe()),
            "Halvex.Qv_Halvex.SecuritySoftware.SoftwareInfo.CategoryMaybe:\n");
}

TEST(UnknownFieldBytes, ReadAndReplaceAsAWhole) {
  Qv_Halvex::AuthorizationSettings section;
  // After the answer, 38 05 is field 7 with varint 5 and 42 01 ff is field 8 with one byte of
  // data. Neither is declared in this section, so both are held back as raw bytes, keys included.
  ASSERT_TRUE(section.ParseFromString(FromHex("0a020803" "3805" "4201ff")));
  EXPECT_EQ(ToHex(UnknownFieldBytes(section)), "38054201ff");
  // The plain section has the same declared content, so the unknown bytes alone make the
  // difference.
  EXPECT_FALSE(section == [] {
    Qv_Halvex::AuthorizationSettings plain;
    plain.mutable_answer()->set_type(device::VALUE);
    return plain;
  }());

  // Field 9 with varint 7 takes the place of fields 7 and 8; the new bytes are not appended to the
  // old ones.
  ASSERT_TRUE(SetUnknownFieldBytes(section, FromHex("4807")).has_value());
  EXPECT_EQ(ToHex(*ToBytes(section)), "0a020803" "4807");

  // Malformed bytes are refused and leave the message as it was.
  const auto refused = SetUnknownFieldBytes(section, FromHex("4a05"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ToHex(*ToBytes(section)), "0a020803" "4807");

  ASSERT_TRUE(SetUnknownFieldBytes(section, "").has_value());
  EXPECT_EQ(ToHex(*ToBytes(section)), "0a020803");
  EXPECT_EQ(UnknownFieldBytes(Qv_Halvex()), "");
}

TEST(Enumerations, RecognisedValuesAndListsOfAllCases) {
  EXPECT_TRUE(IsRecognised(device::VALUE));
  // Generated proto3 enumerations are open: a cast or a decoded number outside the declared cases
  // is kept as it is, so callers need this check before they rely on a case.
  EXPECT_FALSE(IsRecognised(static_cast<Qv_AnswerType>(9)));
  EXPECT_FALSE(IsRecognised(static_cast<Qv_Platform>(-1)));
  EXPECT_TRUE(IsRecognised(Qv_Halvex::Volumes::FILE_VAULT_OFF));
  EXPECT_FALSE(IsRecognised(static_cast<Qv_Halvex::Volumes::FileVaultStatus>(7)));
  EXPECT_TRUE(IsRecognised(Qv_Halvex::Applications::ARCH_BIT32));

  // Copied into a vector so that order and length are compared too; a missing, extra or moved case
  // fails.
  const auto answers = AllCases<Qv_AnswerType>();
  EXPECT_EQ(std::vector(answers.begin(), answers.end()),
            (std::vector{device::UNSUPPORTED, device::UNKNOWN, device::ERROR, device::VALUE}));
  const auto platforms = AllCases<Qv_Platform>();
  EXPECT_EQ(std::vector(platforms.begin(), platforms.end()),
            (std::vector{device::UNSPECIFIED, device::MACOS, device::IOS, device::ANDROID,
                         device::WINDOWS}));
  const auto cores = AllCases<Qv_Core>();
  EXPECT_EQ(std::vector(cores.begin(), cores.end()), (std::vector{device::GO, device::RUST}));
}

TEST(Dictionary, CarriesTheJsonNamesOfTheRoot) {
  const auto dictionary = ToDictionary(FullPosture());
  ASSERT_TRUE(dictionary.has_value());
  for (const char* key :
       {"answer", "platform", "appVersion", "core", "osVersion", "deviceType", "authentication",
        "volumes", "securitySoftware", "authorizationSettings", "applications", "appInstanceId",
        "hardwareUuid", "intuneManagedDeviceId", "osDomainName", "hostname", "hardwareSerialNum"}) {
    EXPECT_TRUE(dictionary->contains(key)) << key;
  }
  // Together with the lookups above, the size shows that there are no other keys.
  EXPECT_EQ(dictionary->size(), 17u);
  EXPECT_EQ((*dictionary)["volumes"]["filevault"]["value"], "FILE_VAULT_OFF");
  EXPECT_EQ((*dictionary)["securitySoftware"]["software"][3]["name"]["value"], "Firewall");
  EXPECT_EQ(ToDictionary(Qv_Halvex())->dump(), "{}");
}

TEST(Dictionary, JsonInputAcceptsTheProtoNameAndTheJsonName) {
  // The parser takes both spellings, but the writer produces lowerCamelCase alone, so both inputs
  // end in the same text.
  for (const char* text : {R"({"is_localhost_service_enabled":{"value":true}})",
                           R"({"isLocalhostServiceEnabled":{"value":true}})"}) {
    SCOPED_TRACE(text);
    Qv_Halvex::AuthorizationSettings section;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(text, &section).ok());
    EXPECT_TRUE(section.is_localhost_service_enabled().value());
    EXPECT_EQ(*ToJsonText(section), R"({"isLocalhostServiceEnabled":{"value":true}})");
  }
  Qv_Halvex::AuthorizationSettings section;
  EXPECT_FALSE(google::protobuf::util::JsonStringToMessage(R"({"nope":1})", &section).ok());
}

TEST(Utf8Text, TextsPassedThroughToValidUtf8SurviveBothEncodings) {
  // Neither ff nor fe can occur in UTF-8. Each is replaced by its own U+FFFD, the three bytes EF
  // BF BD, so the 11 input bytes become 15.
  const std::string raw = "disk\xff\xfe name";
  Qv_StringMaybe wrapper;
  wrapper.set_value(ToValidUtf8(raw));
  EXPECT_EQ(wrapper.value(), "disk\xEF\xBF\xBD\xEF\xBF\xBD name");

  Qv_StringMaybe decoded;
  ASSERT_TRUE(decoded.ParseFromString(*ToBytes(wrapper)));
  EXPECT_TRUE(decoded == wrapper);
  EXPECT_EQ(ToDictionary(wrapper)->at("value"), wrapper.value());
}

}  // namespace
}  // namespace halvex::schema
