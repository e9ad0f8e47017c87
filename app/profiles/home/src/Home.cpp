/*
 * Describes a HomeState as a named record of labelled fields, written to the text writer the
 * caller passes in.
 */
#include "app/profiles/home/Home.h"

namespace app::profiles::home {

void HomeState::describe(architecture::TextWriter& out) const {
  // Labels are separate string literals, so renaming a member does not change its label here.
  out.record("HomeState")
      .field("addProfile", addProfile)
      .field("profileDetail", profileDetail)
      .field("cards", cards)
      .field("shouldOpenAddProfileViewController", shouldOpenAddProfileViewController)
      .field("settings", settings)
      .field("shouldShowLoading", shouldShowLoading)
      .field("shouldShowAlert", shouldShowAlert)
      .field("sideMenuNeedsReset", sideMenuNeedsReset)
      .field("setUpPopover", setUpPopover);
}

}  // namespace app::profiles::home
