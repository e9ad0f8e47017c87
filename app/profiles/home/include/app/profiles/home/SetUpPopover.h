#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

namespace app::profiles::home {

// Progress of the popover that, after a registration, points at a card's button for setting up
// other devices: it is shown only once that button is on screen, and only once.
enum class SetUpPopoverState : std::uint8_t {
  disabled,               // nothing pending; the initial value
  registrationSucceeded,  // a registration succeeded; waiting for the button to be displayed
  sourceViewDidDisplay,   // the button is on screen; show the popover now
};

// What moves the set-up popover on.
enum class SetUpPopoverAction : std::uint8_t {
  reset,                  // forget any pending popover
  registrationSucceeded,  // a registration has succeeded
  sourceViewDidDisplay,   // a card's button for setting up other devices is displayed
};

static_assert(sizeof(SetUpPopoverState) == 1 && sizeof(SetUpPopoverAction) == 1, "each is stored as one byte");

// The case names, as value texts print them.
constexpr std::string_view caseName(SetUpPopoverState state) {
  switch (state) {
    case SetUpPopoverState::disabled: return "disabled";
    case SetUpPopoverState::registrationSucceeded: return "registrationSucceeded";
    case SetUpPopoverState::sourceViewDidDisplay: return "sourceViewDidDisplay";
  }
  return "unknown";
}
constexpr std::string_view caseName(SetUpPopoverAction action) {
  switch (action) {
    case SetUpPopoverAction::reset: return "reset";
    case SetUpPopoverAction::registrationSucceeded: return "registrationSucceeded";
    case SetUpPopoverAction::sourceViewDidDisplay: return "sourceViewDidDisplay";
  }
  return "unknown";
}

// The hash of either type: its case number (0, 1 or 2 in declaration order) fed into the hasher.
template <class E>
  requires(std::is_same_v<E, SetUpPopoverState> || std::is_same_v<E, SetUpPopoverAction>)
std::size_t caseHash(E value) noexcept {
  return std::hash<std::size_t>{}(static_cast<std::size_t>(value));
}

}  // namespace app::profiles::home

template <>
struct std::hash<app::profiles::home::SetUpPopoverState> {
  std::size_t operator()(app::profiles::home::SetUpPopoverState value) const noexcept {
    return app::profiles::home::caseHash(value);
  }
};
template <>
struct std::hash<app::profiles::home::SetUpPopoverAction> {
  std::size_t operator()(app::profiles::home::SetUpPopoverAction value) const noexcept {
    return app::profiles::home::caseHash(value);
  }
};

ARCHITECTURE_DISPLAY_NAME("SetUpPopoverState", app::profiles::home::SetUpPopoverState);
ARCHITECTURE_DISPLAY_NAME("SetUpPopoverAction", app::profiles::home::SetUpPopoverAction);

template <>
struct architecture::ValueText<app::profiles::home::SetUpPopoverState> {
  static void write(TextWriter& out, app::profiles::home::SetUpPopoverState value) {
    out.raw(app::profiles::home::caseName(value));
  }
};
template <>
struct architecture::ValueText<app::profiles::home::SetUpPopoverAction> {
  static void write(TextWriter& out, app::profiles::home::SetUpPopoverAction value) {
    out.raw(app::profiles::home::caseName(value));
  }
};
