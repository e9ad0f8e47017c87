#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/posture/Halvex.h"
#include "app/profiles/add/AddProfile.h"
#include "app/profiles/card/Card.h"
#include "app/profiles/home/SetUpPopover.h"
#include "app/services/RemoteConfigTracking.h"
#include "app/ui/settings/Settings.h"
#include "architecture/CasePath.h"
#include "architecture/DisplayName.h"
#include "architecture/Either.h"
#include "architecture/Enum.h"
#include "architecture/Indexed.h"
#include "architecture/ValueText.h"
#include "platform/nexal/Nexal.h"
#include "platform/nexal/NexalText.h"
#include "shared/FlowType.h"
#include "shared/RuntimeError.h"

namespace app::profiles::home {

template <architecture::CaseName Name, class Payload = void>
using HC = architecture::Case<Name, Payload>;

using Profile = platform::nexal::Profile;

// The flow alert of the main window: shown for a flow that arrived a given way, or hidden.
struct AlertState : std::variant<HC<"show", shared::FlowType>, HC<"hide">> {
  using variant::variant;
  AlertState() : variant(HC<"hide">{}) {}
  static AlertState show(shared::FlowType flowType) { return AlertState(HC<"show", shared::FlowType>{flowType}); }
  static AlertState hide() { return AlertState(); }
};

// The sorted profile list and the profile the user works with. Equal when the default profiles
// are equal and the lists are equal element by element (the default profiles compare first).
struct ProfileDetail {
  std::optional<Profile> defaultProfile;
  std::vector<Profile> profiles;

  friend bool operator==(const ProfileDetail&, const ProfileDetail&) = default;
  void describe(architecture::TextWriter& out) const {
    out.record("ProfileDetail").field("defaultProfile", defaultProfile).field("profiles", profiles);
  }
};

// The main window's model: the profiles, one card per profile, the add-profile flow while it is
// open, the settings feature's state and the flags the window acts on. No equality of its own:
// observers compare single fields.
struct HomeState {
  using ProfileDetail = home::ProfileDetail;

  std::optional<add::AddProfileState> addProfile;
  ProfileDetail profileDetail;
  std::vector<card::CardState> cards;
  bool shouldOpenAddProfileViewController = false;
  ui::settings::SettingsState settings;
  bool shouldShowLoading = false;
  AlertState shouldShowAlert;
  bool sideMenuNeedsReset = false;
  SetUpPopoverState setUpPopover = SetUpPopoverState::disabled;

  void describe(architecture::TextWriter& out) const;
};

// The posture feature (left) beside the settings feature (right), as the settings menu sends them.
using SettingsEither = architecture::Either<posture::HalvexAction, ui::settings::SettingsAction>;

// Everything that reaches the main window's model, payload cases first.
struct HomeAction
    : std::variant<HC<"addProfile", add::AddProfileAction>, HC<"settings", SettingsEither>,
                   HC<"card", architecture::Indexed<card::CardAction>>,
                   HC<"onDidGetProfiles", std::expected<std::vector<Profile>, shared::RuntimeError>>,
                   HC<"profileSwitched", Profile>, HC<"setUpPopover", SetUpPopoverAction>,
                   HC<"setShouldShowAlert", shared::FlowType>, HC<"onDidFetchPersistedDefaultProfileHandle", std::string>,
                   HC<"onDidCancelExport", std::expected<void, shared::RuntimeError>>,
                   HC<"remoteConfigTracking", services::RemoteConfigTrackingAction>, HC<"updateProfiles">,
                   HC<"resetCards">, HC<"setShouldShowLoading">, HC<"unsetShouldShowLoading">,
                   HC<"unsetShouldShowAlert">, HC<"onDidMissPersistedDefaultProfileHandle">,
                   HC<"setShouldOpenAddProfileViewController">, HC<"unsetShouldOpenAddProfileViewController">,
                   HC<"setSideMenuNeedsReset">, HC<"unsetSideMenuNeedsReset">, HC<"showLoginButtonPopover">> {
  using variant::variant;

  // The cases that embed a child feature.
  using AddProfile = HC<"addProfile", add::AddProfileAction>;
  using Settings = HC<"settings", SettingsEither>;
  using Card = HC<"card", architecture::Indexed<card::CardAction>>;
  using SetUpPopover = HC<"setUpPopover", SetUpPopoverAction>;
  using RemoteConfigTracking = HC<"remoteConfigTracking", services::RemoteConfigTrackingAction>;

  template <architecture::CaseName Name>
  static HomeAction make() {
    return HomeAction(HC<Name>{});
  }
  template <architecture::CaseName Name, class Payload>
  static HomeAction make(Payload payload) {
    return HomeAction(HC<Name, Payload>{std::move(payload)});
  }
  static HomeAction card(std::int64_t index, card::CardAction action) {
    return HomeAction(Card{{index, std::move(action)}});
  }
  static HomeAction setUpPopover(SetUpPopoverAction action) { return HomeAction(SetUpPopover{action}); }

  // Extract and embed pairs of the child features' cases.
  static architecture::CasePath<HomeAction, add::AddProfileAction> addProfilePath() {
    return architecture::casePath<HomeAction, AddProfile>();
  }
  static architecture::CasePath<HomeAction, SettingsEither> settingsPath() {
    return architecture::casePath<HomeAction, Settings>();
  }
  static architecture::CasePath<HomeAction, architecture::Indexed<card::CardAction>> cardPath() {
    return architecture::casePath<HomeAction, Card>();
  }
  static architecture::CasePath<HomeAction, SetUpPopoverAction> setUpPopoverPath() {
    return architecture::casePath<HomeAction, SetUpPopover>();
  }
  static architecture::CasePath<HomeAction, services::RemoteConfigTrackingAction> remoteConfigTrackingPath() {
    return architecture::casePath<HomeAction, RemoteConfigTracking>();
  }
};

static_assert(std::variant_size_v<HomeAction::variant> == 21, "the home feature has 21 actions");

}  // namespace app::profiles::home

ARCHITECTURE_DISPLAY_NAME("AlertState", app::profiles::home::AlertState);
ARCHITECTURE_DISPLAY_NAME("ProfileDetail", app::profiles::home::ProfileDetail);
ARCHITECTURE_DISPLAY_NAME("HomeState", app::profiles::home::HomeState);
ARCHITECTURE_DISPLAY_NAME("HomeAction", app::profiles::home::HomeAction);
