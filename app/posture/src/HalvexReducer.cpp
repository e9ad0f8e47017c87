/*
 * Rebuilds the posture record as a state machine. An update action puts a fresh record and cleared
 * flags into the state and sends fifteen collection requests. Each request is routed by its case
 * name to a step, which pairs a raw effect from the environment with a converter and gives access
 * to one record member and its flag. The main reducer tests the flags on collection actions, and
 * once they are complete it stamps the record, makes it available and announces it. Both the steps
 * and the main reducer reach the running record through the state's updating case, so outside a
 * rebuild they find nothing to change.
 */
#include "app/posture/HalvexReducer.h"

#include <tuple>

#include "app/posture/PostureFacts.h"
#include "architecture/CasePath.h"
#include "architecture/KeyPath.h"
#include "halvex/model/MetadataClock.h"
#include "shared/Config.h"

namespace app::posture {
namespace {

using architecture::Effect;
using Record = halvex::Halvex_v2;

// The record and flags of a running rebuild, or nothing while none runs.
std::tuple<Record, HalvexUpdates>* rebuild(HalvexState& state) {
  // get_if yields null when the state holds another case. The returned pointer refers to storage
  // inside the state, so it must not be used after the state is assigned a new value.
  auto* updating = std::get_if<PC<"updating", std::tuple<Record, HalvexUpdates>>>(&state);
  return updating ? &updating->value : nullptr;
}
const std::tuple<Record, HalvexUpdates>* rebuild(const HalvexState& state) {
  // This const twin serves the key path's getter, which receives a pair it may not modify.
  const auto* updating = std::get_if<PC<"updating", std::tuple<Record, HalvexUpdates>>>(&state);
  return updating ? &updating->value : nullptr;
}

template <architecture::CaseName Name, class Payload>
HalvexAction request() {
  // Wraps the payload's own update action in the named case, which is what lets the matching step
  // pick it out.
  return HalvexAction(PC<Name, Payload>{Payload::update()});
}

// The fifteen requests of a rebuild, in the declaration order of the actions (disks before
// FileVault), merged to the right.
Effect<HalvexAction> fanOut() {
  const HalvexAction requests[] = {
      request<"software", SoftwareCollection>(),
      request<"securitySoftware", SecuritySoftwareCollection>(),
      request<"osVersion", OSVersionCollection>(),
      request<"user", UserCollection>(),
      request<"disks", DisksCollection>(),
      request<"fileVault", FileVaultCollection>(),
      request<"model", ModelCollection>(),
      request<"biometrics", BiometricsCollection>(),
      request<"secureElements", SecureElementsCollection>(),
      request<"battery", BatteryCollection>(),
      request<"network", NetworkCollection>(),
      request<"memory", MemoryCollection>(),
      request<"osMetadata", OSMetadataCollection>(),
      request<"hardwareUUID", HardwareUUIDCollection>(),
      request<"hardwareSerialNumber", HardwareSerialNumberCollection>(),
  };
  constexpr std::size_t count = std::size(requests);
  // The fold starts from the last request, so no empty effect is needed as a seed.
  Effect<HalvexAction> effect = Effect<HalvexAction>::value(requests[count - 1]);
  // The test decrements i before the body uses it. With fifteen requests, i starts at 14 and the
  // body sees 13 down to 0, giving merge(r0, merge(r1, ... r14)). Writing i >= 0 instead would
  // never end, because the index is unsigned.
  for (std::size_t i = count - 1; i-- > 0;) {
    effect = Effect<HalvexAction>::merge(Effect<HalvexAction>::value(requests[i]), std::move(effect));
  }
  return effect;
}

// The record a rebuild starts from: the skeleton with the fields that need no probe.
Record freshRecord(const root::AppInstanceId& appInstanceId) {
  // Starts from the default record and sets the values known up front. No step writes the
  // authenticator part, the manufacturer or the hardware metadata, so what is set here is what the
  // finished record carries.
  Record record = Record::default_();
  record.authenticator.version = shared::configValue(shared::ConfigKey::XCCONFIG_APP_VERSION);
  record.os.platform = Record::OS::Platform::macos;
  // This is a placeholder: the osMetadata step replaces it once the host and domain names are
  // known.
  record.os.metadata = Record::Metadata();
  record.hardware.manufacturer = "Apple";
  record.hardware.metadata = Record::Metadata();
  record.authenticator.appInstanceId = appInstanceId.rawValue;
  record.authenticator.metadata = Record::Metadata();
  return record;
}

// Works by exclusion, so an action case added later counts as a collection unless it is named
// here.
bool isCollection(const HalvexAction& action) {
  return !std::holds_alternative<PC<"halvexUpdated", Record>>(action) &&
         !std::holds_alternative<PC<"update">>(action);
}

// One step of the table: its action case, its effect and converter, and where its member and flag
// live. `member` reaches the member inside a record, const or not.
template <architecture::CaseName Name, class Raw, class Value, class Member>
HalvexReducer step(Effect<Raw> effect, std::function<Value(const Raw&)> convert, Member member,
                   bool HalvexUpdates::*flag) {
  using StepState = HalvexStepState<Value>;
  architecture::WritableKeyPath<HalvexPair, std::optional<StepState>> path(
      [member, flag](const HalvexPair& pair) -> std::optional<StepState> {
        // Looks the rebuild up on every access instead of keeping a pointer, as the state may have
        // changed case between two actions.
        const auto* running = rebuild(pair.one);
        if (!running) return std::nullopt;
        // The step works on a copy of its member and flag; the setter below carries changes back
        // into the record.
        return StepState{member(std::get<0>(*running)), std::get<1>(*running).*flag};
      },
      [member, flag](HalvexPair& pair, std::optional<StepState> value) {
        auto* running = rebuild(pair.one);
        // Dropping the write here means a step cannot revive a rebuild that has ended or alter a
        // record already made available.
        if (!running || !value) return;
        // Value and flag are written back together, so a flag is not raised in the record without
        // the value that goes with it.
        member(std::get<0>(*running)) = std::move(value->value);
        std::get<1>(*running).*flag = value->flag;
      });
  // The inner reducer knows only its own value and flag. Making it optional covers the time when
  // no rebuild runs, and the pullback ties it to the state through the path and to the actions
  // through the case name.
  return halvexCollectionReducer<Raw, Value>(std::move(effect), std::move(convert))
      .optional()
      .pullback(std::move(path), architecture::casePath<HalvexAction, PC<Name, HalvexCollectionAction<Raw>>>(),
                architecture::sameEnvironment);
}

// Serves the operations whose raw value already has the member's type, such as the model text.
template <class T>
std::function<T(const T&)> unchanged() {
  return [](const T& value) { return value; };
}

// Right-nested combination: combine(a, combine(b, ...)).
HalvexReducer combineRight(std::vector<HalvexReducer> reducers) {
  // The list must not be empty: back() would be undefined and size() - 1 would wrap around. For a,
  // b, c the result starts as c, becomes combine(b, c) and ends as combine(a, combine(b, c)).
  HalvexReducer combined = reducers.back();
  for (std::size_t i = reducers.size() - 1; i-- > 0;) {
    combined = HalvexReducer::combine({reducers[i], combined});
  }
  return combined;
}

}  // namespace

// Starts and finishes a rebuild, but collects nothing itself; that is left to the steps it is
// combined with.
const HalvexReducer& halvexMainReducer() {
  static const HalvexReducer reducer([](HalvexPair& pair, const HalvexAction& action,
                                        const shell::LegacyEnvironment&) -> Effect<HalvexAction> {
    HalvexState& state = pair.one;
    if (std::holds_alternative<PC<"update">>(action)) {
      if (rebuild(state)) return Effect<HalvexAction>::none();  // a running rebuild goes on
      // The state is replaced before the requests go out, so the steps find a running rebuild when
      // those arrive. A record that was available until now is discarded here.
      state = HalvexState::updating(freshRecord(pair.two), HalvexUpdates{});
      return fanOut();
    }
    // The reducer's own halvexUpdated announcement also comes back through here and needs no
    // further work.
    if (!isCollection(action)) return Effect<HalvexAction>::none();
    auto* running = rebuild(state);
    // Collection actions that arrive after the end, or while flags are still missing, leave the
    // state as it is.
    if (!running || !std::get<1>(*running).isComplete()) return Effect<HalvexAction>::none();
    // The record is moved out first because running points into the state, and assigning the state
    // below would destroy what it points to.
    Record record = std::move(std::get<0>(*running));
    // Stamped at the end, so the time is that of completion and not of the update request.
    record.metadata = Record::Metadata(halvex::MetadataClock::now(), std::map<std::string, halvex::AnyJSON>{});
    // The state takes a copy here, and only afterwards is the local record moved into the action.
    // Reversing the two would store a moved-from record.
    state = HalvexState::available(record);
    return Effect<HalvexAction>::value(HalvexAction::halvexUpdated(std::move(record)));
  });
  return reducer;
}

HalvexReducer makeHalvexReducer() {
  // The effects are taken from the current environment at this moment and kept by the steps, so
  // replacing that environment later does not affect a reducer already built.
  const HalvexEnvironment& halvex = shell::Current().halvex;

  // Joined operations, flattened where the table wants one tuple.
  auto securitySoftware =
      architecture::zip(halvex.getFirewallInfo,
                        architecture::zip(halvex.getXProtectInfo,
                                          architecture::zip(halvex.getMRTInfo, halvex.isGateKeeperEnabled)))
          .map([](const auto& nested) {
            // The zips nest as (firewall, (xprotect, (mrt, gatekeeper))). The three dictionaries
            // have the same type, so a mix-up in the unpacking would compile and file the data
            // under the wrong product.
            const auto& [firewall, rest] = nested;
            const auto& [xprotect, last] = rest;
            const auto& [mrt, gatekeeper] = last;
            return SecuritySoftwareInfo(firewall, xprotect, mrt, gatekeeper);
          });
  auto user = architecture::zip(halvex.getUsername,
                                architecture::zip(halvex.isUserAdmin, halvex.getEnrolledAuthenticationMethods))
                  .map([](const auto& nested) {
                    // Unpacks (name, (admin, methods)) into the flat order of UserInfo.
                    const auto& [name, rest] = nested;
                    const auto& [admin, methods] = rest;
                    return UserInfo(name, admin, methods);
                  });
  // Two operations zip straight into the pair the converter takes, so there is nothing to flatten.
  Effect<OSMetadataInfo> osMetadata = architecture::zip(halvex.getHostName, halvex.getDomainName);

  using HW = Record::Hardware;
  // Each row must agree in its case name, effect, converter, member and flag. The flags share one
  // type, so naming another row's flag compiles but marks the wrong member as collected. A new row
  // also needs its request in fanOut, which is what sets it going.
  return combineRight({
      halvexMainReducer(),
      step<"software">(halvex.getDetectedApps,
                       std::function<std::vector<Record::OS::Application>(const std::vector<halvex::DetectedApp>&)>(
                           makeApplications),
                       [](auto& r) -> auto& { return r.os.applications; },
                       &HalvexUpdates::isApplicationsUpdated),
      step<"securitySoftware">(
          std::move(securitySoftware),
          std::function<std::vector<Record::OS::SecurityApplication>(const SecuritySoftwareInfo&)>(
              makeSecurityApplications),
          [](auto& r) -> auto& { return r.os.securityApplications; },
          &HalvexUpdates::isSecurityApplicationsUpdated),
      step<"osVersion">(halvex.getVersionInfo,
                        std::function<Record::OS::OSVersion(const VersionInfo&)>(makeOSVersion),
                        [](auto& r) -> auto& { return r.os.version; },
                        &HalvexUpdates::isOSVersionUpdated),
      step<"user">(std::move(user), std::function<Record::OS::User(const UserInfo&)>(makeUser),
                   [](auto& r) -> auto& { return r.os.user; }, &HalvexUpdates::isUserUpdated),
      step<"fileVault">(halvex.isFileVaultOn, unchanged<std::optional<HW::FileVaultStatus>>(),
                        [](auto& r) -> auto& { return r.hardware.fileVaultStatus; },
                        &HalvexUpdates::isFileVaultUpdated),
      step<"disks">(halvex.getDisks, std::function<std::vector<HW::Disk>(const std::vector<DiskInfo>&)>(makeDisks),
                    [](auto& r) -> auto& { return r.hardware.disks; },
                    &HalvexUpdates::isDisksUpdated),
      step<"model">(halvex.getModel, unchanged<std::string>(),
                    [](auto& r) -> auto& { return r.hardware.model; }, &HalvexUpdates::isModelUpdated),
      step<"biometrics">(halvex.getEnabledBiometrics,
                         std::function<std::vector<HW::Biometric>(const BiometricsInfo&)>(makeBiometrics),
                         [](auto& r) -> auto& { return r.hardware.biometrics; },
                         &HalvexUpdates::isBiometricsUpdated),
      step<"secureElements">(halvex.isSecureEnclaveAvailable,
                             std::function<std::vector<HW::SecureElement>(const bool&)>(
                                 [](const bool& available) { return makeSecureElements(available); }),
                             [](auto& r) -> auto& { return r.hardware.secureElements; },
                             &HalvexUpdates::isSecureElementsUpdated),
      step<"battery">(halvex.getBatteryInformation, std::function<HW::Battery(const BatteryInfo&)>(makeBattery),
                      [](auto& r) -> auto& { return r.hardware.battery; },
                      &HalvexUpdates::isBatteryUpdated),
      step<"network">(halvex.getNetworkType,
                      std::function<std::optional<Record::OS::Network>(const NetworkType::Status&)>(
                          [](const NetworkType::Status& status) { return std::optional(makeNetwork(status)); }),
                      [](auto& r) -> auto& { return r.os.network; },
                      &HalvexUpdates::isNetworkUpdated),
      step<"memory">(halvex.getMemoryInformation, std::function<HW::Memory(const MemoryStats&)>(makeMemory),
                     [](auto& r) -> auto& { return r.hardware.memory; }, &HalvexUpdates::isMemoryUpdated),
      step<"osMetadata">(std::move(osMetadata),
                         std::function<Record::Metadata(const OSMetadataInfo&)>(makeOSMetadata),
                         [](auto& r) -> auto& { return r.os.metadata; },
                         &HalvexUpdates::isOsMetadataUpdated),
      step<"hardwareUUID">(halvex.getHardwareUUID, unchanged<std::optional<std::string>>(),
                           [](auto& r) -> auto& { return r.hardware.uuid; },
                           &HalvexUpdates::isHardwareUUIDUpdated),
      step<"hardwareSerialNumber">(halvex.getHardwareSerialNum, unchanged<std::optional<std::string>>(),
                                   [](auto& r) -> auto& { return r.hardware.serialNumber; },
                                   &HalvexUpdates::isHardwareSerialNumberUpdated),
  });
}

const HalvexReducer& halvexReducer() {
  // Built on the first call and kept for the life of the process, so the environment has to be in
  // place before then.
  static const HalvexReducer reducer = makeHalvexReducer();
  return reducer;
}

}  // namespace app::posture
