#include "app/profiles/home/HomeReducer.h"

#include <QString>

#include <algorithm>
#include <numeric>
#include <utility>

#include "app/profiles/add/AddProfile.h"
#include "architecture/Scheduler.h"

namespace app::profiles::home {

using architecture::Effect;
using shell::Current;
using shell::DefaultsKey;
using shell::LogCategory;
using services::Analytics;

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The case name of an enumeration value built on std::variant of Case types.
template <class Enum>
std::string_view caseNameOf(const Enum& value) {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; },
                    static_cast<const typename Enum::variant&>(value));
}

// Orders (folded name, handle) pairs as profileSortOrder orders the profiles they came from.
bool keyedBefore(const std::string& foldedA, const std::string& handleA, const std::string& foldedB,
                 const std::string& handleB) {
  if (const int order = foldedA.compare(foldedB); order != 0) return order < 0;
  return handleA < handleB;
}

Effect<HomeAction> followUp(HomeAction action) { return Effect<HomeAction>::value(std::move(action)); }

std::vector<card::CardState> buildCards(const std::vector<Profile>& profiles, bool explicitCopy) {
  std::vector<card::CardState> cards;
  cards.reserve(profiles.size());
  for (const auto& profile : profiles) cards.push_back(newCard(profile, explicitCopy));
  return cards;
}

bool isExporting(const card::CardState& card) {
  return std::holds_alternative<card::CC<"exportInfo", card::CardState::ExportState>>(card.screen);
}

// The card the window shows while its export runs: the default profile's card on the export
// screen. While there is one, the window stays on it: a new default waits for the export's end.
const card::CardState* shownExport(const HomeState& state) {
  const auto& shown = state.profileDetail.defaultProfile;
  if (!shown) return nullptr;
  const auto found = std::find_if(state.cards.begin(), state.cards.end(), [&](const card::CardState& card) {
    return isExporting(card) && card.profile.handle == shown->handle;
  });
  return found == state.cards.end() ? nullptr : &*found;
}

// New cards for a new list. A card whose export runs keeps its screen where the new list holds
// its profile at its place: the export's progress comes back addressed by that place. An export
// anywhere else would report to another card, so the answer is false and every card starts anew
// (the one cancellation the caller sends ends every export).
std::pair<std::vector<card::CardState>, bool> rebuildCards(const std::vector<card::CardState>& old,
                                                           const std::vector<Profile>& profiles, bool explicitCopy) {
  std::vector<card::CardState> cards = buildCards(profiles, explicitCopy);
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (isExporting(old[i]) && (i >= cards.size() || cards[i].profile.handle != old[i].profile.handle)) {
      return {std::move(cards), false};
    }
  }
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (isExporting(old[i])) cards[i].screen = old[i].screen;
  }
  return {std::move(cards), true};
}

bool endsAnExport(std::string_view cardAction) {
  return cardAction == "onExportDone" || cardAction == "onExportFailed" || cardAction == "cancelExport";
}

Effect<HomeAction> cancelExport() {
  return Current().core.cancelExport.map<HomeAction>([](std::expected<void, shared::RuntimeError> result) {
    return HomeAction::make<"onDidCancelExport">(std::move(result));
  });
}

Effect<HomeAction> reduceHome(HomeReducerState& pair, const HomeAction& action) {
  HomeState& state = pair.one;
  const bool explicitCopy = pair.two.latest.isEnabled;
  const auto& current = Current();
  return std::visit(
      [&](const auto& c) -> Effect<HomeAction> {
        using C = std::decay_t<decltype(c)>;
        constexpr std::string_view name = C::caseName;
        if constexpr (name == "addProfile") {
          const std::string_view inner = caseNameOf(c.value);
          if (inner == "finishImportWithSuccess") return followUp(HomeAction::make<"updateProfiles">());
          if (inner == "didDismissViewController") state.addProfile.reset();
          return Effect<HomeAction>::none();
        } else if constexpr (name == "settings") {
          const auto settings = SettingsEither::rightPath().extract(c.value);
          if (settings && caseNameOf(*settings) == "createTest") {
            return followUp(HomeAction::make<"updateProfiles">())
                .observe(architecture::Scheduler::main(), architecture::Scheduler::When::after(1.0));
          }
          return Effect<HomeAction>::none();
        } else if constexpr (name == "card") {
          const std::string_view inner = caseNameOf(c.value.value);
          if (inner == "openErrorReportViewControllerWithError") {
            return followUp(HomeAction(HomeAction::RemoteConfigTracking{
                services::RemoteConfigTrackingAction::track(services::RemoteConfigEvent::reportErrorToastButtonTapped)}));
          }
          if (inner == "setUpOtherDevicesButtonDidDisplay") {
            return followUp(HomeAction::setUpPopover(SetUpPopoverAction::sourceViewDidDisplay));
          }
          if (inner == "onProfileDeleteSuccess") return followUp(HomeAction::make<"updateProfiles">());
          if (endsAnExport(inner) && std::none_of(state.cards.begin(), state.cards.end(), isExporting)) {
            // A default stored while the export held the window (a sign-in's, a registration's)
            // comes on screen now. Only a listed profile other than the shown one is taken: the
            // stored handle is otherwise settled by the next fetch, as always.
            std::vector<std::string> listed;
            for (const auto& p : state.profileDetail.profiles) listed.push_back(p.handle);
            const auto& showing = state.profileDetail.defaultProfile;
            const std::string shown = showing ? showing->handle : std::string();
            return current.defaults.getString(DefaultsKey::profileHandle)
                .filter([listed = std::move(listed), shown](const std::optional<std::string>& handle) {
                  return handle && *handle != shown && std::find(listed.begin(), listed.end(), *handle) != listed.end();
                })
                .template map<HomeAction>([](std::optional<std::string> handle) {
                  return HomeAction::make<"onDidFetchPersistedDefaultProfileHandle">(std::move(*handle));
                });
          }
          return Effect<HomeAction>::none();
        } else if constexpr (name == "onDidGetProfiles") {
          // A failed fetch shows as an empty list; the stored handle stays, so the default comes
          // back with the next good fetch. Say why the list went away.
          std::vector<Profile> profiles = c.value ? *c.value : std::vector<Profile>{};
          sortProfiles(profiles);
          // A running export stays on its card when the card keeps its place (a sign-in that
          // ends while the code is shown fetches the list again); one that would be dropped, and
          // be left running with no screen to stop it, is cancelled.
          const bool wasExporting = std::any_of(state.cards.begin(), state.cards.end(), isExporting);
          const card::CardState* held = shownExport(state);
          const std::optional<std::string> heldHandle =
              held != nullptr ? std::optional(held->profile.handle) : std::nullopt;
          state.profileDetail.profiles = std::move(profiles);
          auto [cards, kept] = rebuildCards(state.cards, state.profileDetail.profiles, explicitCopy);
          state.cards = std::move(cards);
          if (kept && heldHandle) {
            // The shown card stays the shown one, with the list's value of its profile.
            state.profileDetail.defaultProfile = profile(state.profileDetail.profiles, *heldHandle);
          }
          Effect<HomeAction> effect = Effect<HomeAction>::none();
          if (!c.value) {
            effect = Effect<HomeAction>::merge(
                std::move(effect),
                current.logging.logError(LogCategory::profile,
                                         "Failed to get profiles with error: " + c.value.error().localizedDescription())
                    .template map<HomeAction>());
          }
          if (wasExporting && !kept) effect = Effect<HomeAction>::merge(std::move(effect), cancelExport());
          return Effect<HomeAction>::merge(
              std::move(effect),
              current.defaults.getString(DefaultsKey::profileHandle)
                  .template map<HomeAction>([](std::optional<std::string> handle) {
                    if (handle) return HomeAction::make<"onDidFetchPersistedDefaultProfileHandle">(std::move(*handle));
                    return HomeAction::make<"onDidMissPersistedDefaultProfileHandle">();
                  }));
        } else if constexpr (name == "profileSwitched") {
          // Stored at once; shown once a running export on the shown card has ended.
          if (shownExport(state) == nullptr) state.profileDetail.defaultProfile = c.value;
          return Effect<HomeAction>::merge(
              current.analyticsTrack(Analytics::Event::profileSwitched()).template map<HomeAction>(),
              current.defaults.setString(DefaultsKey::profileHandle, c.value.handle).template map<HomeAction>());
        } else if constexpr (name == "setUpPopover") {
          return Effect<HomeAction>::none();
        } else if constexpr (name == "setShouldShowAlert") {
          state.shouldShowAlert = AlertState::show(c.value);
          return Effect<HomeAction>::none();
        } else if constexpr (name == "onDidFetchPersistedDefaultProfileHandle") {
          if (shownExport(state) != nullptr) return Effect<HomeAction>::none();
          if (auto found = profile(state.profileDetail.profiles, c.value)) {
            state.profileDetail.defaultProfile = std::move(*found);
            return Effect<HomeAction>::none();
          }
          return followUp(HomeAction::make<"onDidMissPersistedDefaultProfileHandle">());
        } else if constexpr (name == "onDidCancelExport") {
          if (c.value) {
            return current.logging.logDefault(LogCategory::other, "Successfully canceled export").template map<HomeAction>();
          }
          return current.logging
              .logError(LogCategory::other, "Failed to cancel export with error: " + c.value.error().localizedDescription())
              .template map<HomeAction>();
        } else if constexpr (name == "remoteConfigTracking") {
          return Effect<HomeAction>::none();
        } else if constexpr (name == "updateProfiles") {
          return current.core.getProfiles.template map<HomeAction>(
              [](std::expected<std::vector<Profile>, shared::RuntimeError> result) {
                return HomeAction::make<"onDidGetProfiles">(std::move(result));
              });
        } else if constexpr (name == "resetCards") {
          const bool exporting = std::any_of(state.cards.begin(), state.cards.end(), isExporting);
          state.cards = buildCards(state.profileDetail.profiles, explicitCopy);
          return exporting ? cancelExport() : Effect<HomeAction>::none();
        } else if constexpr (name == "setShouldShowLoading") {
          state.shouldShowLoading = true;
          return Effect<HomeAction>::none();
        } else if constexpr (name == "unsetShouldShowLoading") {
          state.shouldShowLoading = false;
          return Effect<HomeAction>::none();
        } else if constexpr (name == "unsetShouldShowAlert") {
          state.shouldShowAlert = AlertState::hide();
          return Effect<HomeAction>::none();
        } else if constexpr (name == "onDidMissPersistedDefaultProfileHandle") {
          if (shownExport(state) != nullptr) return Effect<HomeAction>::none();
          const auto& profiles = state.profileDetail.profiles;
          if (profiles.empty()) {
            state.profileDetail.defaultProfile.reset();
            return Effect<HomeAction>::none();
          }
          state.profileDetail.defaultProfile = profiles.front();
          return current.defaults.setString(DefaultsKey::profileHandle, profiles.front().handle).template map<HomeAction>();
        } else if constexpr (name == "setShouldOpenAddProfileViewController") {
          // One flow at a time: a second request while one is open (the menu and the add button
          // both ask) would put a second window over the first on the same state. A flow on its
          // way out gives way to a fresh one.
          if (state.addProfile && !state.addProfile->shouldDismissViewController) return Effect<HomeAction>::none();
          state.addProfile = add::AddProfileState::initial();
          state.shouldOpenAddProfileViewController = true;
          return Effect<HomeAction>::none();
        } else if constexpr (name == "unsetShouldOpenAddProfileViewController") {
          state.shouldOpenAddProfileViewController = false;
          return Effect<HomeAction>::none();
        } else if constexpr (name == "setSideMenuNeedsReset") {
          state.sideMenuNeedsReset = true;
          return followUp(HomeAction::make<"unsetSideMenuNeedsReset">());
        } else if constexpr (name == "unsetSideMenuNeedsReset") {
          state.sideMenuNeedsReset = false;
          return Effect<HomeAction>::none();
        } else {
          static_assert(name == "showLoginButtonPopover", "every home action is handled above");
          Effect<HomeAction> effect = Effect<HomeAction>::none();
          for (std::size_t index = 0; index < state.cards.size(); ++index) {
            effect = Effect<HomeAction>::merge(
                std::move(effect), followUp(HomeAction::card(static_cast<std::int64_t>(index),
                                                         card::CardAction::make<"setShouldShowLoginButtonPopover">())));
          }
          return effect;
        }
      },
      static_cast<const HomeAction::variant&>(action));
}

}  // namespace

std::string foldedName(std::string_view name) {
  if (isAscii(name)) {
    std::string folded(name);
    for (char& ch : folded) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return folded;
  }
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toCaseFolded().toStdString();
}

bool profileSortOrder(const Profile& a, const Profile& b) {
  return keyedBefore(foldedName(a.name), a.handle, foldedName(b.name), b.handle);
}

void sortProfiles(std::vector<Profile>& profiles) {
  std::vector<std::string> keys;
  keys.reserve(profiles.size());
  for (const auto& profile : profiles) keys.push_back(foldedName(profile.name));
  std::vector<std::size_t> order(profiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Equal keys keep their order: the position breaks the tie (std::stable_sort's temporary buffer
  // is deprecated in the standard library clang builds against).
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keyedBefore(keys[a], profiles[a].handle, keys[b], profiles[b].handle)) return true;
    if (keyedBefore(keys[b], profiles[b].handle, keys[a], profiles[a].handle)) return false;
    return a < b;
  });
  std::vector<Profile> sorted;
  sorted.reserve(profiles.size());
  for (std::size_t index : order) sorted.push_back(std::move(profiles[index]));
  profiles = std::move(sorted);
}

std::optional<Profile> profile(const std::vector<Profile>& profiles, std::string_view withHandle) {
  const auto found = std::find_if(profiles.begin(), profiles.end(),
                                  [withHandle](const Profile& p) { return p.handle == withHandle; });
  if (found == profiles.end()) return std::nullopt;
  return *found;
}

card::CardState newCard(const Profile& profile, bool shouldShowExplicitErrorToastCopy) {
  return card::CardState::with(profile, shouldShowExplicitErrorToastCopy);
}

const architecture::Reducer<HomeReducerState, HomeAction, shell::LegacyEnvironment>& homeReducer() {
  static const architecture::Reducer<HomeReducerState, HomeAction, shell::LegacyEnvironment> reducer(
      [](HomeReducerState& state, const HomeAction& action, const shell::LegacyEnvironment&) {
        return reduceHome(state, action);
      });
  return reducer;
}

const architecture::Reducer<SetUpPopoverState, SetUpPopoverAction, architecture::Unit>& setUpPopoverReducer() {
  static const architecture::Reducer<SetUpPopoverState, SetUpPopoverAction, architecture::Unit> reducer(
      [](SetUpPopoverState& state, const SetUpPopoverAction& action, const architecture::Unit&) {
        switch (action) {
          case SetUpPopoverAction::reset:
            state = SetUpPopoverState::disabled;
            break;
          case SetUpPopoverAction::registrationSucceeded:
            if (state == SetUpPopoverState::disabled) state = SetUpPopoverState::registrationSucceeded;
            break;
          case SetUpPopoverAction::sourceViewDidDisplay:
            if (state == SetUpPopoverState::registrationSucceeded) state = SetUpPopoverState::sourceViewDidDisplay;
            break;
        }
        return Effect<SetUpPopoverAction>::none();
      });
  return reducer;
}

}  // namespace app::profiles::home
