#pragma once

#include <variant>

#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/ValueText.h"

namespace app::profiles::add {

// The add-profile window's state. (Its screens, navigation and child states follow.)
struct AddProfileState {
  bool shouldDismissViewController = false;

  // The state the home feature creates when the user starts adding a profile.
  static AddProfileState initial() { return AddProfileState{}; }

  friend bool operator==(const AddProfileState&, const AddProfileState&) = default;
  void describe(architecture::TextWriter& out) const {
    out.record("AddProfileState").field("shouldDismissViewController", shouldDismissViewController);
  }
};

// Every action that reaches the add-profile window.
struct AddProfileAction
    : std::variant<architecture::Case<"dismissViewController">, architecture::Case<"didDismissViewController">> {
  using variant::variant;
  template <architecture::CaseName Name>
  static AddProfileAction make() {
    return AddProfileAction(architecture::Case<Name>{});
  }
};

}  // namespace app::profiles::add

ARCHITECTURE_DISPLAY_NAME("AddProfileState", app::profiles::add::AddProfileState);
ARCHITECTURE_DISPLAY_NAME("AddProfileAction", app::profiles::add::AddProfileAction);
