#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "halvex/HalvexError.h"
#include "halvex/model/Coding.h"
#include "halvex/model/LooseValue.h"

namespace halvex {

// The versioned JSON posture document: one snapshot of the device in an OS section, a hardware
// section, the authenticator's own section and the document's metadata.
//
// Every record is a plain value with public fields and one constructor taking every field in
// declaration order. Each record can write itself into a JSON value (`encode`) and be read back
// from one (`init`); members are named after the fields, absent optionals are left out, unknown
// members are ignored when reading. Enumerations are written as their case names.
struct Halvex_v2 {
  // When a node was filled and any further facts about it.
  struct Metadata {
    Date lastUpdated;
    std::map<std::string, AnyJSON> properties;

    // The current time (from `MetadataClock`) and no properties.
    Metadata();
    // `properties` flattened into dotted lower-camel-case keys, each value wrapped unchanged.
    Metadata(Date lastUpdated, const LooseDictionary& properties);
    // `properties` stored as given: keys are neither flattened nor put into camel case.
    Metadata(Date lastUpdated, std::map<std::string, AnyJSON> properties);

    std::expected<void, EncodingError> encode(nlohmann::json& to) const;
    static std::expected<Metadata, DecodingError> init(const nlohmann::json& from);
  };

  struct OS {
    struct OSVersion {
      std::int64_t major;
      std::int64_t minor;
      std::string build;
      std::int64_t patch;
      Metadata metadata;

      OSVersion(std::int64_t major, std::int64_t minor, std::string build, std::int64_t patch,
                Metadata metadata);
      std::expected<void, EncodingError> encode(nlohmann::json& to) const;
      static std::expected<OSVersion, DecodingError> init(const nlohmann::json& from);
    };

    struct User {
      struct AuthenticationMethod {
        enum class MethodType { biometricLock, face, fingerprint, lock, password, pin, watch };

        MethodType type;
        Metadata metadata;

        AuthenticationMethod(MethodType type, Metadata metadata);
        std::expected<void, EncodingError> encode(nlohmann::json& to) const;
        static std::expected<AuthenticationMethod, DecodingError> init(const nlohmann::json& from);
      };

      std::optional<std::string> username;
      std::optional<bool> admin;
      std::optional<std::int64_t> screenLockout;
      std::vector<AuthenticationMethod> authentication;
      Metadata metadata;

      User(std::optional<std::string> username, std::optional<bool> admin,
           std::optional<std::int64_t> screenLockout, std::vector<AuthenticationMethod> authentication,
           Metadata metadata);
      std::expected<void, EncodingError> encode(nlohmann::json& to) const;
      static std::expected<User, DecodingError> init(const nlohmann::json& from);
    };

    struct Application {
      std::string name;
      std::optional<bool> isRunning;
      Metadata metadata;

      Application(std::string name, std::optional<bool> isRunning, Metadata metadata);
      std::expected<void, EncodingError> encode(nlohmann::json& to) const;
      static std::expected<Application, DecodingError> init(const nlohmann::json& from);
    };

    struct SecurityApplication {
      enum class Status { off, on, expired, snoozed, unknown };
      enum class SecurityApplicationType { antiMalware, antiSpyware, antiVirus, firewall };

      Status status;
      SecurityApplicationType type;
      std::optional<std::string> version;
      Metadata metadata;

      SecurityApplication(Status status, SecurityApplicationType type, std::optional<std::string> version,
                          Metadata metadata);
      std::expected<void, EncodingError> encode(nlohmann::json& to) const;
      static std::expected<SecurityApplication, DecodingError> init(const nlohmann::json& from);
    };

    enum class Platform { ios, macos, android, windows };

    struct Network {
      enum class NetworkType { wifi, ethernet, cellular, offline, unknown };

      NetworkType type;
      Metadata metadata;

      Network(NetworkType type, Metadata metadata);
      std::expected<void, EncodingError> encode(nlohmann::json& to) const;
      static std::expected<Network, DecodingError> init(const nlohmann::json& from);
    };

    OSVersion version;
    User user;
    std::vector<Application> applications;
    std::vector<SecurityApplication> securityApplications;
    Platform platform;
    std::optional<Network> network;
    Metadata metadata;

    OS(OSVersion version, User user, std::vector<Application> applications,
       std::vector<SecurityApplication> securityApplications, Platform platform,
       std::optional<Network> network, Metadata metadata);
    std::expected<void, EncodingError> encode(nlohmann::json& to) const;
    static std::expected<OS, DecodingError> init(const nlohmann::json& from);
  };

  struct Hardware {
    struct SecureElement {
      Metadata metadata;

      explicit SecureElement(Metadata metadata);
      std::expected<void, EncodingError> encode(nlohmann::json& to) const;
      static std::expected<SecureElement, DecodingError> init(const nlohmann::json& from);
    };

    struct Disk {
      bool isRemovable;
      Metadata metadata;

      Disk(bool isRemovable, Metadata metadata);
      std::expected<void, EncodingError> encode(nlohmann::json& to) const;
      static std::expected<Disk, DecodingError> init(const nlohmann::json& from);
    };

    struct Biometric {
      enum class BiometricType { unknown, facial, fingerprint };

      BiometricType type;
      Metadata metadata;

      Biometric(BiometricType type, Metadata metadata);
      std::expected<void, EncodingError> encode(nlohmann::json& to) const;
      static std::expected<Biometric, DecodingError> init(const nlohmann::json& from);
    };

    struct Memory {
      // The swap space; the one record of the document without metadata.
      struct Swap {
        std::uint64_t totalBytes;
        std::uint64_t availableBytes;

        Swap(std::uint64_t totalBytes, std::uint64_t availableBytes);
        std::expected<void, EncodingError> encode(nlohmann::json& to) const;
        static std::expected<Swap, DecodingError> init(const nlohmann::json& from);
      };

      std::uint64_t totalBytes;
      std::uint64_t availableBytes;
      std::optional<Swap> swap;
      Metadata metadata;

      Memory(std::uint64_t totalBytes, std::uint64_t availableBytes, std::optional<Swap> swap,
             Metadata metadata);
      std::expected<void, EncodingError> encode(nlohmann::json& to) const;
      static std::expected<Memory, DecodingError> init(const nlohmann::json& from);
    };

    struct Battery {
      enum class Status { present, notPresent, unknown };

      Status status;
      std::optional<bool> isCharging;
      std::optional<std::int64_t> remainingCapacity;
      Metadata metadata;

      Battery(Status status, std::optional<bool> isCharging, std::optional<std::int64_t> remainingCapacity,
              Metadata metadata);
      std::expected<void, EncodingError> encode(nlohmann::json& to) const;
      static std::expected<Battery, DecodingError> init(const nlohmann::json& from);
    };

    enum class FileVaultStatus { on, off, unknown };

    std::string model;
    std::optional<std::string> manufacturer;
    std::vector<SecureElement> secureElements;
    std::vector<Disk> disks;
    std::vector<Biometric> biometrics;
    Memory memory;
    Battery battery;
    std::optional<std::string> uuid;
    std::optional<std::string> serialNumber;
    Metadata metadata;
    std::optional<FileVaultStatus> fileVaultStatus;

    Hardware(std::string model, std::optional<std::string> manufacturer,
             std::vector<SecureElement> secureElements, std::vector<Disk> disks,
             std::vector<Biometric> biometrics, Memory memory, Battery battery,
             std::optional<std::string> uuid, std::optional<std::string> serialNumber, Metadata metadata,
             std::optional<FileVaultStatus> fileVaultStatus);
    std::expected<void, EncodingError> encode(nlohmann::json& to) const;
    static std::expected<Hardware, DecodingError> init(const nlohmann::json& from);
  };

  struct Authenticator {
    struct Profile {
      std::string name;
      std::string handle;
      std::string fingerprint;
      Metadata metadata;

      Profile(std::string name, std::string handle, std::string fingerprint, Metadata metadata);
      std::expected<void, EncodingError> encode(nlohmann::json& to) const;
      static std::expected<Profile, DecodingError> init(const nlohmann::json& from);
    };

    std::string appInstanceId;
    std::vector<Profile> profiles;
    std::string version;
    Metadata metadata;

    Authenticator(std::string appInstanceId, std::vector<Profile> profiles, std::string version,
                  Metadata metadata);
    std::expected<void, EncodingError> encode(nlohmann::json& to) const;
    static std::expected<Authenticator, DecodingError> init(const nlohmann::json& from);
  };

  OS os;
  Hardware hardware;
  Authenticator authenticator;
  Metadata metadata;
  std::int64_t version;

  Halvex_v2(OS os, Hardware hardware, Authenticator authenticator, Metadata metadata,
            std::int64_t version = 1);
  std::expected<void, EncodingError> encode(nlohmann::json& to) const;
  static std::expected<Halvex_v2, DecodingError> init(const nlohmann::json& from);

  // The empty skeleton (`default` in the document's own vocabulary, a keyword in C++). It is built
  // once per process, on the first call, even when several threads make that call at once; every
  // call returns an independent copy of it, carrying the metadata times of that first call.
  static Halvex_v2 default_();

  // The document as UTF-8 JSON with the members of every object in sorted order; no whitespace
  // between tokens unless `prettyPrinted`. Text that is not valid UTF-8 is written with U+FFFD in
  // place of each bad sequence. A value that cannot be written fails with its encoding error's
  // description, which names the value's path.
  std::expected<Data, HalvexError> toJSONData(bool prettyPrinted = false) const;
  std::expected<std::string, HalvexError> toJSONString(bool prettyPrinted = false) const;
  // The document's JSON as a loose dictionary.
  std::expected<LooseDictionary, HalvexError> toJSONDictionary() const;

  // Reads a document from JSON text (invalid JSON fails as corrupted data).
  static std::expected<Halvex_v2, DecodingError> fromJSONString(std::string_view text);
};

// String values of the document's enumerations. Every enumeration's cases are numbered from 0 in
// declaration order, and each case's string is its name.
template <class E>
struct EnumStrings;

#define HALVEX_ENUM_STRINGS(Enum, ...)                                             \
  template <>                                                                     \
  struct EnumStrings<Enum> {                                                      \
    static constexpr std::array values = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

HALVEX_ENUM_STRINGS(Halvex_v2::OS::User::AuthenticationMethod::MethodType, "biometricLock", "face",
                    "fingerprint", "lock", "password", "pin", "watch");
HALVEX_ENUM_STRINGS(Halvex_v2::OS::SecurityApplication::Status, "off", "on", "expired", "snoozed",
                    "unknown");
HALVEX_ENUM_STRINGS(Halvex_v2::OS::SecurityApplication::SecurityApplicationType, "antiMalware",
                    "antiSpyware", "antiVirus", "firewall");
HALVEX_ENUM_STRINGS(Halvex_v2::OS::Platform, "ios", "macos", "android", "windows");
HALVEX_ENUM_STRINGS(Halvex_v2::OS::Network::NetworkType, "wifi", "ethernet", "cellular", "offline",
                    "unknown");
HALVEX_ENUM_STRINGS(Halvex_v2::Hardware::Biometric::BiometricType, "unknown", "facial", "fingerprint");
HALVEX_ENUM_STRINGS(Halvex_v2::Hardware::Battery::Status, "present", "notPresent", "unknown");
HALVEX_ENUM_STRINGS(Halvex_v2::Hardware::FileVaultStatus, "on", "off", "unknown");

#undef HALVEX_ENUM_STRINGS

// `init(rawValue:)`, `rawValue` and `allCases` of an enumeration with string values.
template <class E>
  requires requires { EnumStrings<E>::values; }
struct RawRepresentable {
  static constexpr std::size_t count = EnumStrings<E>::values.size();

  // The case whose string equals `rawValue` exactly (case-sensitively), or no value.
  static constexpr std::optional<E> init(std::string_view rawValue) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
      if (EnumStrings<E>::values[i] == rawValue) return static_cast<E>(i);
    }
    return std::nullopt;
  }
  static constexpr std::string_view rawValue(E value) noexcept {
    return EnumStrings<E>::values[static_cast<std::size_t>(value)];
  }
  static constexpr std::array<E, count> allCases = [] {
    std::array<E, count> cases{};
    for (std::size_t i = 0; i < count; ++i) cases[i] = static_cast<E>(i);
    return cases;
  }();
};

template <class E>
constexpr std::string_view rawValue(E value) noexcept {
  return RawRepresentable<E>::rawValue(value);
}

}  // namespace halvex
