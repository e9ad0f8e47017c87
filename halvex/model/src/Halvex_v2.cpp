/*
 * Builds the posture document as a tree of value records and turns it into JSON and back. Writing
 * starts at the root's encode(), which passes its members to an ObjectWriter that fills a json
 * tree; the tree is then dumped as text or bytes, or turned into a loose dictionary. Reading
 * parses text into a tree and hands it to the root's init(), which asks an ObjectReader for the
 * nested records by type. A record's encode() and init() must agree on member names, or a document
 * written here would not read back. Failures come back as std::expected values, and the
 * conversions turn a std::exception thrown while encoding or parsing into one too.
 */
#include "halvex/model/Halvex_v2.h"

#include <utility>

#include "JSONCoding.h"
#include "halvex/Utf8.h"
#include "halvex/model/MetadataClock.h"

namespace halvex {

using coding::json;
using coding::ObjectReader;
using coding::ObjectWriter;

using OS = Halvex_v2::OS;
using Hardware = Halvex_v2::Hardware;
using Authenticator = Halvex_v2::Authenticator;
using Metadata = Halvex_v2::Metadata;

// ---- Metadata ----------------------------------------------------------------------------------

Metadata::Metadata() : lastUpdated(MetadataClock::now()) {}

// Flattens nested properties into dotted camel-case keys before storing them: {"Foo Bar": {"x":
// 1}} becomes the single entry "fooBar.x". Empty maps and empty lists leave no entry, and of two
// keys that flatten to the same text the later one in the walk wins.
Metadata::Metadata(Date lastUpdated, const LooseDictionary& properties) : lastUpdated(lastUpdated) {
  // flatten() returns a temporary that the loop keeps alive until it ends, so its values can be
  // moved out without touching the caller's dictionary.
  for (auto& [key, value] : flatten(properties)) {
    // `this->` is needed because the parameter has the same name as the member. The end() hint
    // makes insertion cheap while keys arrive in ascending order; in another order the entry still
    // lands in its right place, only after a longer search.
    this->properties.emplace_hint(this->properties.end(), key, std::move(value));
  }
}

// Stores the keys as they are, which is why init() goes through this overload. Flattening a second
// time would damage them: "fooBar.x" would be taken for one raw key, split at the dot and come out
// as "foobarX".
Metadata::Metadata(Date lastUpdated, std::map<std::string, AnyJSON> properties)
    : lastUpdated(lastUpdated), properties(std::move(properties)) {}

// The chain writes into `to`, and only finish() yields the outcome, so its result has to be
// returned. On an error `to` may be incomplete; the conversions further down then drop the tree.
std::expected<void, EncodingError> Metadata::encode(json& to) const {
  return ObjectWriter(to).field("lastUpdated", lastUpdated).field("properties", properties).finish();
}

// Reads all members first and tests the reader once, a pattern the other init() methods share. The
// test has to come before the dereferences, because a failed read leaves no value behind
// `*lastUpdated` or `*properties`.
std::expected<Metadata, DecodingError> Metadata::init(const json& from) {
  ObjectReader r(from);
  auto lastUpdated = r.required<Date>("lastUpdated");
  auto properties = r.required<std::map<std::string, AnyJSON>>("properties");
  if (r.failed()) return r.error();
  return Metadata(*lastUpdated, std::move(*properties));
}

// ---- OS ----------------------------------------------------------------------------------------

OS::OSVersion::OSVersion(std::int64_t major, std::int64_t minor, std::string build, std::int64_t patch,
                         Metadata metadata)
    : major(major), minor(minor), build(std::move(build)), patch(patch), metadata(std::move(metadata)) {}

// The order of the field() calls does not show in the text, because the json object sorts its
// members by name: build, major, metadata, minor, patch.
std::expected<void, EncodingError> OS::OSVersion::encode(json& to) const {
  return ObjectWriter(to)
      .field("major", major)
      .field("minor", minor)
      .field("build", build)
      .field("patch", patch)
      .field("metadata", metadata)
      .finish();
}

std::expected<OS::OSVersion, DecodingError> OS::OSVersion::init(const json& from) {
  ObjectReader r(from);
  auto major = r.required<std::int64_t>("major");
  auto minor = r.required<std::int64_t>("minor");
  auto build = r.required<std::string>("build");
  auto patch = r.required<std::int64_t>("patch");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  // major and minor are neighbouring parameters of one type, so swapping them would compile
  // unnoticed. build stands before patch, unlike the order in a version text.
  return OSVersion(*major, *minor, std::move(*build), *patch, std::move(*metadata));
}

// Inside the initialiser's parentheses a name means the parameter, outside them the member, so
// `metadata(std::move(metadata))` moves the argument into the record. The other constructors rely
// on the same rule.
OS::User::AuthenticationMethod::AuthenticationMethod(MethodType type, Metadata metadata)
    : type(type), metadata(std::move(metadata)) {}

std::expected<void, EncodingError> OS::User::AuthenticationMethod::encode(json& to) const {
  return ObjectWriter(to).field("type", type).field("metadata", metadata).finish();
}

std::expected<OS::User::AuthenticationMethod, DecodingError> OS::User::AuthenticationMethod::init(
    const json& from) {
  ObjectReader r(from);
  auto type = r.required<MethodType>("type");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  return AuthenticationMethod(*type, std::move(*metadata));
}

OS::User::User(std::optional<std::string> username, std::optional<bool> admin,
               std::optional<std::int64_t> screenLockout, std::vector<AuthenticationMethod> authentication,
               Metadata metadata)
    : username(std::move(username)),
      admin(admin),
      screenLockout(screenLockout),
      authentication(std::move(authentication)),
      metadata(std::move(metadata)) {}

std::expected<void, EncodingError> OS::User::encode(json& to) const {
  return ObjectWriter(to)
      .field("username", username)
      .field("admin", admin)
      .field("screenLockout", screenLockout)
      .field("authentication", authentication)
      .field("metadata", metadata)
      .finish();
}

std::expected<OS::User, DecodingError> OS::User::init(const json& from) {
  ObjectReader r(from);
  // These three stay optionals and reach the constructor without a dereference, so a user that
  // lacks them still decodes. The authentication list and the metadata are dereferenced below and
  // therefore have to be present.
  auto username = r.optional<std::string>("username");
  auto admin = r.optional<bool>("admin");
  auto screenLockout = r.optional<std::int64_t>("screenLockout");
  auto authentication = r.required<std::vector<AuthenticationMethod>>("authentication");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  return User(std::move(username), admin, screenLockout, std::move(*authentication), std::move(*metadata));
}

OS::Application::Application(std::string name, std::optional<bool> isRunning, Metadata metadata)
    : name(std::move(name)), isRunning(isRunning), metadata(std::move(metadata)) {}

std::expected<void, EncodingError> OS::Application::encode(json& to) const {
  return ObjectWriter(to).field("name", name).field("isRunning", isRunning).field("metadata", metadata).finish();
}

std::expected<OS::Application, DecodingError> OS::Application::init(const json& from) {
  ObjectReader r(from);
  auto name = r.required<std::string>("name");
  // Absence is kept apart from false: nullopt means the document does not say whether the
  // application runs.
  auto isRunning = r.optional<bool>("isRunning");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  return Application(std::move(*name), isRunning, std::move(*metadata));
}

OS::SecurityApplication::SecurityApplication(Status status, SecurityApplicationType type,
                                             std::optional<std::string> version, Metadata metadata)
    : status(status), type(type), version(std::move(version)), metadata(std::move(metadata)) {}

std::expected<void, EncodingError> OS::SecurityApplication::encode(json& to) const {
  return ObjectWriter(to)
      .field("status", status)
      .field("type", type)
      .field("version", version)
      .field("metadata", metadata)
      .finish();
}

std::expected<OS::SecurityApplication, DecodingError> OS::SecurityApplication::init(const json& from) {
  ObjectReader r(from);
  auto status = r.required<Status>("status");
  auto type = r.required<SecurityApplicationType>("type");
  // A product without a version still decodes, and nullopt stays distinct from an empty version
  // string.
  auto version = r.optional<std::string>("version");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  return SecurityApplication(*status, *type, std::move(version), std::move(*metadata));
}

OS::Network::Network(NetworkType type, Metadata metadata) : type(type), metadata(std::move(metadata)) {}

std::expected<void, EncodingError> OS::Network::encode(json& to) const {
  return ObjectWriter(to).field("type", type).field("metadata", metadata).finish();
}

std::expected<OS::Network, DecodingError> OS::Network::init(const json& from) {
  ObjectReader r(from);
  auto type = r.required<NetworkType>("type");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  return Network(*type, std::move(*metadata));
}

// Takes whole subtrees by value. Callers that move their parts in, as init() and makeSkeleton()
// do, avoid a deep copy of the lists and metadata.
OS::OS(OSVersion version, User user, std::vector<Application> applications,
       std::vector<SecurityApplication> securityApplications, Platform platform, std::optional<Network> network,
       Metadata metadata)
    : version(std::move(version)),
      user(std::move(user)),
      applications(std::move(applications)),
      securityApplications(std::move(securityApplications)),
      platform(platform),
      network(std::move(network)),
      metadata(std::move(metadata)) {}

std::expected<void, EncodingError> OS::encode(json& to) const {
  return ObjectWriter(to)
      .field("version", version)
      .field("user", user)
      .field("applications", applications)
      .field("securityApplications", securityApplications)
      .field("platform", platform)
      .field("network", network)
      .field("metadata", metadata)
      .finish();
}

std::expected<OS, DecodingError> OS::init(const json& from) {
  ObjectReader r(from);
  auto version = r.required<OSVersion>("version");
  auto user = r.required<User>("user");
  auto applications = r.required<std::vector<Application>>("applications");
  auto securityApplications = r.required<std::vector<SecurityApplication>>("securityApplications");
  auto platform = r.required<Platform>("platform");
  // The network is the only member of the OS record that may be missing. The optional is moved on
  // whole instead of being dereferenced, so nullopt passes through to the record.
  auto network = r.optional<Network>("network");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  return OS(std::move(*version), std::move(*user), std::move(*applications), std::move(*securityApplications),
            *platform, std::move(network), std::move(*metadata));
}

// ---- Hardware ----------------------------------------------------------------------------------

Hardware::SecureElement::SecureElement(Metadata metadata) : metadata(std::move(metadata)) {}

// Metadata is the whole content of a secure element, so what a document says about one is its
// presence in the list and its properties.
std::expected<void, EncodingError> Hardware::SecureElement::encode(json& to) const {
  return ObjectWriter(to).field("metadata", metadata).finish();
}

std::expected<Hardware::SecureElement, DecodingError> Hardware::SecureElement::init(const json& from) {
  ObjectReader r(from);
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  return SecureElement(std::move(*metadata));
}

Hardware::Disk::Disk(bool isRemovable, Metadata metadata) : isRemovable(isRemovable), metadata(std::move(metadata)) {}

std::expected<void, EncodingError> Hardware::Disk::encode(json& to) const {
  return ObjectWriter(to).field("isRemovable", isRemovable).field("metadata", metadata).finish();
}

std::expected<Hardware::Disk, DecodingError> Hardware::Disk::init(const json& from) {
  ObjectReader r(from);
  // A disk has to state this flag, unlike the optional flags of a user, an application or a
  // battery: a missing one fails the decode and does not pass for false.
  auto isRemovable = r.required<bool>("isRemovable");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  return Disk(*isRemovable, std::move(*metadata));
}

Hardware::Biometric::Biometric(BiometricType type, Metadata metadata) : type(type), metadata(std::move(metadata)) {}

std::expected<void, EncodingError> Hardware::Biometric::encode(json& to) const {
  return ObjectWriter(to).field("type", type).field("metadata", metadata).finish();
}

std::expected<Hardware::Biometric, DecodingError> Hardware::Biometric::init(const json& from) {
  ObjectReader r(from);
  auto type = r.required<BiometricType>("type");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  return Biometric(*type, std::move(*metadata));
}

// Holds just two integers and, unlike the other hardware records, no metadata, so Memory can copy
// it at no real cost.
Hardware::Memory::Swap::Swap(std::uint64_t totalBytes, std::uint64_t availableBytes)
    : totalBytes(totalBytes), availableBytes(availableBytes) {}

std::expected<void, EncodingError> Hardware::Memory::Swap::encode(json& to) const {
  return ObjectWriter(to).field("totalBytes", totalBytes).field("availableBytes", availableBytes).finish();
}

std::expected<Hardware::Memory::Swap, DecodingError> Hardware::Memory::Swap::init(const json& from) {
  ObjectReader r(from);
  auto totalBytes = r.required<std::uint64_t>("totalBytes");
  auto availableBytes = r.required<std::uint64_t>("availableBytes");
  if (r.failed()) return r.error();
  return Swap(*totalBytes, *availableBytes);
}

Hardware::Memory::Memory(std::uint64_t totalBytes, std::uint64_t availableBytes, std::optional<Swap> swap,
                         Metadata metadata)
    : totalBytes(totalBytes), availableBytes(availableBytes), swap(swap), metadata(std::move(metadata)) {}

std::expected<void, EncodingError> Hardware::Memory::encode(json& to) const {
  return ObjectWriter(to)
      .field("totalBytes", totalBytes)
      .field("availableBytes", availableBytes)
      .field("swap", swap)
      .field("metadata", metadata)
      .finish();
}

std::expected<Hardware::Memory, DecodingError> Hardware::Memory::init(const json& from) {
  ObjectReader r(from);
  auto totalBytes = r.required<std::uint64_t>("totalBytes");
  auto availableBytes = r.required<std::uint64_t>("availableBytes");
  // Swap may be absent as a whole, but once it is given, both of its counts are required by
  // Swap::init(). An absent swap is not the same as one with zero bytes.
  auto swap = r.optional<Swap>("swap");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  // The total goes before the available count. Both are unsigned 64-bit numbers, so the compiler
  // would not notice them exchanged.
  return Memory(*totalBytes, *availableBytes, swap, std::move(*metadata));
}

Hardware::Battery::Battery(Status status, std::optional<bool> isCharging,
                           std::optional<std::int64_t> remainingCapacity, Metadata metadata)
    : status(status), isCharging(isCharging), remainingCapacity(remainingCapacity), metadata(std::move(metadata)) {}

std::expected<void, EncodingError> Hardware::Battery::encode(json& to) const {
  return ObjectWriter(to)
      .field("status", status)
      .field("isCharging", isCharging)
      .field("remainingCapacity", remainingCapacity)
      .field("metadata", metadata)
      .finish();
}

std::expected<Hardware::Battery, DecodingError> Hardware::Battery::init(const json& from) {
  ObjectReader r(from);
  auto status = r.required<Status>("status");
  // The status is required even when nothing is known about the battery; Status::unknown, which
  // the skeleton uses, covers that case. The charging flag and the capacity are left empty
  // instead.
  auto isCharging = r.optional<bool>("isCharging");
  auto remainingCapacity = r.optional<std::int64_t>("remainingCapacity");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  return Battery(*status, isCharging, remainingCapacity, std::move(*metadata));
}

// Here metadata is not the last parameter: fileVaultStatus follows it. uuid and serialNumber are
// neighbours of the same type, so their order in a call needs care.
Hardware::Hardware(std::string model, std::optional<std::string> manufacturer,
                   std::vector<SecureElement> secureElements, std::vector<Disk> disks,
                   std::vector<Biometric> biometrics, Memory memory, Battery battery,
                   std::optional<std::string> uuid, std::optional<std::string> serialNumber, Metadata metadata,
                   std::optional<FileVaultStatus> fileVaultStatus)
    : model(std::move(model)),
      manufacturer(std::move(manufacturer)),
      secureElements(std::move(secureElements)),
      disks(std::move(disks)),
      biometrics(std::move(biometrics)),
      memory(std::move(memory)),
      battery(std::move(battery)),
      uuid(std::move(uuid)),
      serialNumber(std::move(serialNumber)),
      metadata(std::move(metadata)),
      fileVaultStatus(fileVaultStatus) {}

std::expected<void, EncodingError> Hardware::encode(json& to) const {
  return ObjectWriter(to)
      .field("model", model)
      .field("manufacturer", manufacturer)
      .field("secureElements", secureElements)
      .field("disks", disks)
      .field("biometrics", biometrics)
      .field("memory", memory)
      .field("battery", battery)
      .field("uuid", uuid)
      .field("serialNumber", serialNumber)
      .field("metadata", metadata)
      .field("fileVaultStatus", fileVaultStatus)
      .finish();
}

// One failed required read rejects the whole hardware record, and the document with it. A new
// member therefore belongs in an optional read unless documents without it are meant to fail, and
// it has to be added to encode() and the constructor as well.
std::expected<Hardware, DecodingError> Hardware::init(const json& from) {
  ObjectReader r(from);
  auto model = r.required<std::string>("model");
  auto manufacturer = r.optional<std::string>("manufacturer");
  auto secureElements = r.required<std::vector<SecureElement>>("secureElements");
  auto disks = r.required<std::vector<Disk>>("disks");
  auto biometrics = r.required<std::vector<Biometric>>("biometrics");
  auto memory = r.required<Memory>("memory");
  auto battery = r.required<Battery>("battery");
  auto uuid = r.optional<std::string>("uuid");
  auto serialNumber = r.optional<std::string>("serialNumber");
  auto metadata = r.required<Metadata>("metadata");
  auto fileVaultStatus = r.optional<FileVaultStatus>("fileVaultStatus");
  if (r.failed()) return r.error();
  return Hardware(std::move(*model), std::move(manufacturer), std::move(*secureElements), std::move(*disks),
                  std::move(*biometrics), std::move(*memory), std::move(*battery), std::move(uuid),
                  std::move(serialNumber), std::move(*metadata), fileVaultStatus);
}

// ---- Authenticator -----------------------------------------------------------------------------

Authenticator::Profile::Profile(std::string name, std::string handle, std::string fingerprint, Metadata metadata)
    : name(std::move(name)), handle(std::move(handle)), fingerprint(std::move(fingerprint)), metadata(std::move(metadata)) {}

std::expected<void, EncodingError> Authenticator::Profile::encode(json& to) const {
  return ObjectWriter(to)
      .field("name", name)
      .field("handle", handle)
      .field("fingerprint", fingerprint)
      .field("metadata", metadata)
      .finish();
}

std::expected<Authenticator::Profile, DecodingError> Authenticator::Profile::init(const json& from) {
  ObjectReader r(from);
  auto name = r.required<std::string>("name");
  auto handle = r.required<std::string>("handle");
  auto fingerprint = r.required<std::string>("fingerprint");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  // name, handle and fingerprint are three strings in a row, so nothing but their order here ties
  // them to the right parameters.
  return Profile(std::move(*name), std::move(*handle), std::move(*fingerprint), std::move(*metadata));
}

Authenticator::Authenticator(std::string appInstanceId, std::vector<Profile> profiles, std::string version,
                             Metadata metadata)
    : appInstanceId(std::move(appInstanceId)),
      profiles(std::move(profiles)),
      version(std::move(version)),
      metadata(std::move(metadata)) {}

std::expected<void, EncodingError> Authenticator::encode(json& to) const {
  return ObjectWriter(to)
      .field("appInstanceId", appInstanceId)
      .field("profiles", profiles)
      .field("version", version)
      .field("metadata", metadata)
      .finish();
}

std::expected<Authenticator, DecodingError> Authenticator::init(const json& from) {
  ObjectReader r(from);
  auto appInstanceId = r.required<std::string>("appInstanceId");
  auto profiles = r.required<std::vector<Profile>>("profiles");
  // This version is a string of the authenticator's own, not the integer of the same name at the
  // root of the document.
  auto version = r.required<std::string>("version");
  auto metadata = r.required<Metadata>("metadata");
  if (r.failed()) return r.error();
  return Authenticator(std::move(*appInstanceId), std::move(*profiles), std::move(*version), std::move(*metadata));
}

// ---- The document ------------------------------------------------------------------------------

Halvex_v2::Halvex_v2(OS os, Hardware hardware, Authenticator authenticator, Metadata metadata,
                     std::int64_t version)
    : os(std::move(os)),
      hardware(std::move(hardware)),
      authenticator(std::move(authenticator)),
      metadata(std::move(metadata)),
      version(version) {}

std::expected<void, EncodingError> Halvex_v2::encode(json& to) const {
  return ObjectWriter(to)
      .field("os", os)
      .field("hardware", hardware)
      .field("authenticator", authenticator)
      .field("metadata", metadata)
      .field("version", version)
      .finish();
}

std::expected<Halvex_v2, DecodingError> Halvex_v2::init(const json& from) {
  ObjectReader r(from);
  auto os = r.required<OS>("os");
  auto hardware = r.required<Hardware>("hardware");
  auto authenticator = r.required<Authenticator>("authenticator");
  auto metadata = r.required<Metadata>("metadata");
  auto version = r.required<std::int64_t>("version");
  if (r.failed()) return r.error();
  // The version that was read is passed on explicitly. The constructor also accepts a call without
  // it, as makeSkeleton() makes, so leaving it out here would silently replace the document's
  // number with the default.
  return Halvex_v2(std::move(*os), std::move(*hardware), std::move(*authenticator), std::move(*metadata), *version);
}

namespace {

// Each metadata is made just before the record that holds it, so the times never decrease in the
// order OS version, user, network, OS, memory, battery, hardware, authenticator, root.
Halvex_v2 makeSkeleton() {
  // Metadata's default constructor reads the clock. C++ does not fix the order in which function
  // arguments are evaluated, so creating the metadata inside the constructor calls would leave the
  // order of the times to the compiler; separate statements fix it.
  Metadata versionMetadata;
  OS::OSVersion version(0, 0, "", 0, std::move(versionMetadata));
  Metadata userMetadata;
  // nullopt leaves the username, the admin flag and the screen lockout unstated; {} is an empty
  // authentication list.
  OS::User user(std::nullopt, std::nullopt, std::nullopt, {}, std::move(userMetadata));
  Metadata networkMetadata;
  // OS allows a missing network, yet the skeleton holds one of type unknown, so copies of it start
  // with a network record in place.
  OS::Network network(OS::Network::NetworkType::unknown, std::move(networkMetadata));
  Metadata osMetadata;
  // The two empty lists are the applications and the security applications, in that order.
  OS os(std::move(version), std::move(user), {}, {}, OS::Platform::macos, std::move(network), std::move(osMetadata));

  Metadata memoryMetadata;
  // Total and available bytes are plain integers with no empty state, so they start at 0, whereas
  // the swap can be left out.
  Hardware::Memory memory(0, 0, std::nullopt, std::move(memoryMetadata));
  Metadata batteryMetadata;
  Hardware::Battery battery(Hardware::Battery::Status::unknown, std::nullopt, std::nullopt, std::move(batteryMetadata));
  Metadata hardwareMetadata;
  // In order: empty model, no manufacturer, empty lists of secure elements, disks and biometrics,
  // then memory and battery, no uuid, no serial number, the metadata, and no FileVault status.
  Hardware hardware("", std::nullopt, {}, {}, {}, std::move(memory), std::move(battery), std::nullopt, std::nullopt,
                    std::move(hardwareMetadata), std::nullopt);

  Metadata authenticatorMetadata;
  Authenticator authenticator("", {}, "", std::move(authenticatorMetadata));
  Metadata rootMetadata;
  return Halvex_v2(std::move(os), std::move(hardware), std::move(authenticator), std::move(rootMetadata));
}

// The document as JSON text with sorted members (nlohmann's objects keep their members in byte
// order of the names). Bad UTF-8 has been repaired while the tree was built; the dump's own
// replacement is only a second line of defence.
std::expected<std::string, HalvexError> encodeText(const Halvex_v2& document, bool prettyPrinted) {
  // Failures arrive in two ways: encode() reports its own through std::expected, while the json
  // library and memory allocation throw. Both end as a HalvexError, so callers have one kind of
  // failure to handle.
  try {
    json tree;
    // `written` carries no value, only success or an error; the output itself is in `tree`, which
    // is discarded when encoding fails.
    if (auto written = document.encode(tree); !written) {
      return std::unexpected(HalvexError::description(written.error().description()));
    }
    return tree.dump(prettyPrinted ? 2 : -1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& error) {
    return std::unexpected(HalvexError::from(error));
  }
}

// One error serves several causes: text that does not parse, JSON whose top level is not an
// object, an object that cannot be decoded loosely, and text holding a NUL. Callers cannot tell
// these apart.
const HalvexError kNotADictionary = HalvexError::description("Failed to cast json to [String:Any]");

// Accepts only an object at the top level: "[1]" parses but is refused here. A discarded parse
// result is not an object either, so callers may pass one in without testing it first.
std::expected<LooseDictionary, HalvexError> objectToDictionary(const json& value) {
  if (!value.is_object()) return std::unexpected(kNotADictionary);
  auto loose = coding::decodeLoose(value);
  if (!loose) return std::unexpected(kNotADictionary);
  // Relies on an object having decoded to a LooseDictionary. std::get throws for another
  // alternative, so callers keep this call inside their try block, as both of them do.
  return std::move(std::get<LooseDictionary>(loose->storage()));
}

}  // namespace

// Returns a copy, so a caller can fill it in without changing what later callers receive.
Halvex_v2 Halvex_v2::default_() {
  // Built on the first call, and initialised just once even when threads race to it. The times in
  // its metadata are therefore those of the first call: a copy taken an hour later still carries
  // the old ones until the caller sets new ones.
  static const Halvex_v2 skeleton = makeSkeleton();
  return skeleton;
}

// Gives the same characters as toJSONString() for the same flag, but as raw bytes and without that
// method's separate UTF-8 test.
std::expected<Data, HalvexError> Halvex_v2::toJSONData(bool prettyPrinted) const {
  auto text = encodeText(*this, prettyPrinted);
  if (!text) return std::unexpected(std::move(text.error()));
  // Copies exactly the text's bytes; no terminating NUL is added.
  return Data(text->begin(), text->end());
}

std::expected<std::string, HalvexError> Halvex_v2::toJSONString(bool prettyPrinted) const {
  auto text = encodeText(*this, prettyPrinted);
  if (!text) return text;
  // The test stands between the dump and the caller, so a string handed out has passed
  // IsValidUtf8(), whatever the dump produced.
  if (!IsValidUtf8(*text)) return std::unexpected(HalvexError::description("Failed to convert json data to string."));
  return text;
}

// Goes straight from the json tree to the dictionary, with no detour through text, so neither the
// dump nor the parser takes part.
std::expected<LooseDictionary, HalvexError> Halvex_v2::toJSONDictionary() const {
  try {
    json tree;
    if (auto written = encode(tree); !written) {
      return std::unexpected(HalvexError::description(written.error().description()));
    }
    // Called inside the try block so that an exception from the loose decoding also becomes a
    // HalvexError.
    return objectToDictionary(tree);
  } catch (const std::exception& error) {
    return std::unexpected(HalvexError::from(error));
  }
}

std::expected<Halvex_v2, DecodingError> Halvex_v2::fromJSONString(std::string_view text) {
  // The parser takes a NUL byte for the end of the text. JSON text never holds one, so a document
  // followed by a NUL and more bytes is not a document.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(coding::dataCorrupted("The given data was not valid JSON."));
  }
  try {
    // With exceptions off, the parser signals a syntax error by returning a discarded value. This
    // has to be tested before init() sees the tree. Empty text takes this path as well.
    const json tree = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (tree.is_discarded()) return std::unexpected(coding::dataCorrupted("The given data was not valid JSON."));
    // An error from init() is returned unchanged, so the caller learns what was wrong with the
    // document's shape and not merely that decoding failed.
    return init(tree);
  } catch (const std::exception& error) {
    // Whatever was thrown is reported as corrupted data with the exception's own text, which keeps
    // DecodingError as the only error type of this method.
    return std::unexpected(coding::dataCorrupted(error.what()));
  }
}

// Accepts any JSON object, not just a posture document, since the records' init() methods take no
// part.
std::expected<LooseDictionary, HalvexError> toJSONDictionary(std::string_view text) {
  // Comes first because it has a message of its own. A NUL is valid UTF-8, so text holding one
  // passes this test and fails at the next with the other error.
  if (!IsValidUtf8(text)) return std::unexpected(HalvexError::description("Failed to convert JSON string to Data"));
  // A NUL would end the text for the parser, hiding what follows it: such text is not JSON.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(kNotADictionary);
  try {
    const json tree = json::parse(text, nullptr, /*allow_exceptions=*/false);
    // No test for a discarded tree is needed: objectToDictionary() refuses it like any other value
    // that is not an object.
    return objectToDictionary(tree);
  } catch (const std::exception& error) {
    return std::unexpected(HalvexError::from(error));
  }
}

}  // namespace halvex
