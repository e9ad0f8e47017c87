#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "app/posture/PostureValues.h"
#include "app/shell/Properties.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/ValueText.h"
#include "halvex/model/Halvex_v2.h"
#include "halvex/model/LooseValue.h"
#include "halvex/probes/DetectedApps.h"

namespace app::posture {

template <architecture::CaseName Name, class Payload = void>
using PC = architecture::Case<Name, Payload>;

// What one collection step of a posture rebuild reports: its value, the request to collect it, or
// that it has written the value into the record. Generic over the step's value type.
template <class Value>
struct HalvexCollectionAction : std::variant<PC<"available", Value>, PC<"update">, PC<"done">> {
  using Base = std::variant<PC<"available", Value>, PC<"update">, PC<"done">>;
  using Base::Base;

  static HalvexCollectionAction available(Value value) { return HalvexCollectionAction(PC<"available", Value>{std::move(value)}); }
  static HalvexCollectionAction update() { return HalvexCollectionAction(PC<"update">{}); }
  static HalvexCollectionAction done() { return HalvexCollectionAction(PC<"done">{}); }
};

// Whether a posture record exists and whether it is being rebuilt. A fresh app holds
// `unavailable`; once a rebuild has started it alternates between `updating` and `available`.
struct HalvexState;

// Which of the fifteen collection steps have written their value during a rebuild. The order of
// the flags is the order in which the steps are combined (FileVault before the disks).
struct HalvexUpdates {
  bool isApplicationsUpdated = false;
  bool isSecurityApplicationsUpdated = false;
  bool isOSVersionUpdated = false;
  bool isUserUpdated = false;
  bool isFileVaultUpdated = false;
  bool isDisksUpdated = false;
  bool isModelUpdated = false;
  bool isBiometricsUpdated = false;
  bool isSecureElementsUpdated = false;
  bool isBatteryUpdated = false;
  bool isNetworkUpdated = false;
  bool isMemoryUpdated = false;
  bool isOsMetadataUpdated = false;
  bool isHardwareUUIDUpdated = false;
  bool isHardwareSerialNumberUpdated = false;

  // Every flag, in declaration order (the completeness test goes over all of them).
  auto flags() {
    return std::tie(isApplicationsUpdated, isSecurityApplicationsUpdated, isOSVersionUpdated, isUserUpdated,
                    isFileVaultUpdated, isDisksUpdated, isModelUpdated, isBiometricsUpdated, isSecureElementsUpdated,
                    isBatteryUpdated, isNetworkUpdated, isMemoryUpdated, isOsMetadataUpdated, isHardwareUUIDUpdated,
                    isHardwareSerialNumberUpdated);
  }
  auto flags() const {
    return std::tie(isApplicationsUpdated, isSecurityApplicationsUpdated, isOSVersionUpdated, isUserUpdated,
                    isFileVaultUpdated, isDisksUpdated, isModelUpdated, isBiometricsUpdated, isSecureElementsUpdated,
                    isBatteryUpdated, isNetworkUpdated, isMemoryUpdated, isOsMetadataUpdated, isHardwareUUIDUpdated,
                    isHardwareSerialNumberUpdated);
  }
  // True once every step has reported.
  bool isComplete() const {
    return std::apply([](auto... flag) { return (flag && ...); }, flags());
  }

  void describe(architecture::TextWriter& out) const;
};

struct HalvexState : std::variant<PC<"updating", std::tuple<halvex::Halvex_v2, HalvexUpdates>>,
                                  PC<"available", halvex::Halvex_v2>, PC<"unavailable">> {
  using Updates = HalvexUpdates;
  using variant::variant;

  // `unavailable`, the value a fresh app starts with.
  HalvexState() : variant(PC<"unavailable">{}) {}

  static HalvexState updating(halvex::Halvex_v2 record, Updates updates) {
    return HalvexState(PC<"updating", std::tuple<halvex::Halvex_v2, HalvexUpdates>>{{std::move(record), updates}});
  }
  static HalvexState available(halvex::Halvex_v2 record) {
    return HalvexState(PC<"available", halvex::Halvex_v2>{std::move(record)});
  }
  static HalvexState unavailable() { return HalvexState(); }
};

// The payloads of the collection steps: each step's environment value, or the tuple of them.
using SoftwareCollection = HalvexCollectionAction<std::vector<halvex::DetectedApp>>;
using SecuritySoftwareCollection = HalvexCollectionAction<SecuritySoftwareInfo>;
using OSVersionCollection = HalvexCollectionAction<VersionInfo>;
using UserCollection = HalvexCollectionAction<UserInfo>;
using DisksCollection = HalvexCollectionAction<std::vector<DiskInfo>>;
using FileVaultCollection = HalvexCollectionAction<std::optional<halvex::Halvex_v2::Hardware::FileVaultStatus>>;
using ModelCollection = HalvexCollectionAction<std::string>;
using BiometricsCollection = HalvexCollectionAction<BiometricsInfo>;
using SecureElementsCollection = HalvexCollectionAction<bool>;
using BatteryCollection = HalvexCollectionAction<BatteryInfo>;
using NetworkCollection = HalvexCollectionAction<NetworkType::Status>;
using MemoryCollection = HalvexCollectionAction<MemoryStats>;
using OSMetadataCollection = HalvexCollectionAction<OSMetadataInfo>;
using HardwareUUIDCollection = HalvexCollectionAction<std::optional<std::string>>;
using HardwareSerialNumberCollection = HalvexCollectionAction<std::optional<std::string>>;

// The posture feature's actions: a finished record, the traffic of the fifteen collection steps
// (payload cases first, `disks` before `fileVault`), and the request for a rebuild.
struct HalvexAction
    : std::variant<PC<"halvexUpdated", halvex::Halvex_v2>, PC<"software", SoftwareCollection>,
                   PC<"securitySoftware", SecuritySoftwareCollection>, PC<"osVersion", OSVersionCollection>,
                   PC<"user", UserCollection>, PC<"disks", DisksCollection>, PC<"fileVault", FileVaultCollection>,
                   PC<"model", ModelCollection>, PC<"biometrics", BiometricsCollection>,
                   PC<"secureElements", SecureElementsCollection>, PC<"battery", BatteryCollection>,
                   PC<"network", NetworkCollection>, PC<"memory", MemoryCollection>,
                   PC<"osMetadata", OSMetadataCollection>, PC<"hardwareUUID", HardwareUUIDCollection>,
                   PC<"hardwareSerialNumber", HardwareSerialNumberCollection>, PC<"update">> {
  using variant::variant;

  template <architecture::CaseName Name, class Payload>
  static HalvexAction make(Payload payload) {
    return HalvexAction(PC<Name, Payload>{std::move(payload)});
  }
  static HalvexAction halvexUpdated(halvex::Halvex_v2 record) { return make<"halvexUpdated">(std::move(record)); }
  static HalvexAction update() { return HalvexAction(PC<"update">{}); }
};

static_assert(std::variant_size_v<HalvexAction::variant> == 17, "the posture feature has 17 actions");

}  // namespace app::posture

ARCHITECTURE_DISPLAY_NAME("HalvexState", app::posture::HalvexState);
ARCHITECTURE_DISPLAY_NAME("Updates", app::posture::HalvexUpdates);
ARCHITECTURE_DISPLAY_NAME("HalvexAction", app::posture::HalvexAction);
ARCHITECTURE_DISPLAY_NAME("Halvex_v2", halvex::Halvex_v2);

template <class Value>
struct architecture::DisplayName<app::posture::HalvexCollectionAction<Value>> {
  static std::string name() { return detail::genericName<Value>("HalvexCollectionAction"); }
};

// Value texts of the posture payloads (loose values and dictionaries print as JSON text, see
// Properties.h). The record prints as its JSON document (members sorted), so two texts are equal
// exactly when the documents are.
template <>
struct architecture::ValueText<halvex::Halvex_v2> {
  static void write(TextWriter& out, const halvex::Halvex_v2& record);
};
template <>
struct architecture::ValueText<halvex::DetectedApp> {
  static void write(TextWriter& out, const halvex::DetectedApp& app) { out.raw(halvex::description(app)); }
};
template <>
struct architecture::ValueText<halvex::Halvex_v2::Hardware::FileVaultStatus> {
  static void write(TextWriter& out, halvex::Halvex_v2::Hardware::FileVaultStatus status) {
    out.raw(halvex::rawValue(status));
  }
};
template <>
struct architecture::ValueText<app::posture::NetworkType::Status> {
  static void write(TextWriter& out, app::posture::NetworkType::Status status) {
    out.raw(app::posture::rawValue(status));
  }
};
template <>
struct architecture::ValueText<app::posture::MemoryStats> {
  static void write(TextWriter& out, const app::posture::MemoryStats& stats) {
    out.record("MemoryStats").field("totalBytes", stats.totalBytes).field("availableBytes", stats.availableBytes);
  }
};
