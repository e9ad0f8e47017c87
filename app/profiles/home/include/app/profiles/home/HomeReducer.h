#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/profiles/card/Card.h"
#include "app/profiles/home/Home.h"
#include "app/profiles/home/SetUpPopover.h"
#include "app/services/Features.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Never.h"
#include "architecture/Reducer.h"
#include "architecture/Tuple.h"

namespace app::profiles::home {

// What the home reducer reads and writes: the main window's model and the remote flag that
// decides the error-toast wording of every card it builds (read only, written back unchanged).
using HomeReducerState = architecture::Tuple2<HomeState, services::Feature<services::ExplicitToastErrorCopy>>;

// Fetches and orders the profile list, rebuilds the cards, settles the default profile and keeps
// the main window's flags. Every dependency is reached through shell::Current(); the environment
// argument is not read. Built once, on first use.
const architecture::Reducer<HomeReducerState, HomeAction, shell::LegacyEnvironment>& homeReducer();

// The three-state machine of the set-up popover. Always returns Effect.none. Built once.
const architecture::Reducer<SetUpPopoverState, SetUpPopoverAction, architecture::Unit>& setUpPopoverReducer();

// The profile list's order: names compared after simple Unicode case folding (no collation), then
// handles by code point.
bool profileSortOrder(const Profile& a, const Profile& b);

// Sorts in place with profileSortOrder, folding each name once.
void sortProfiles(std::vector<Profile>& profiles);

// The first profile whose handle equals `handle` exactly, or nothing.
std::optional<Profile> profile(const std::vector<Profile>& profiles, std::string_view withHandle);

// A new card on its info screen, with the flag for the explicit error-toast wording.
card::CardState newCard(const Profile& profile, bool shouldShowExplicitErrorToastCopy);

// The name as profileSortOrder compares it: simple Unicode case folding, as UTF-8 (whose byte
// order is code-point order).
std::string foldedName(std::string_view name);

}  // namespace app::profiles::home
