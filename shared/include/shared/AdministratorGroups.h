#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace shared {

// The groups whose members administer this machine: "admin" as the system names it, and the
// Linux distributions' "sudo" and "wheel". The app's posture record and the installer both ask
// this list.
inline constexpr std::array<std::string_view, 3> kAdministratorGroups = {"admin", "sudo", "wheel"};

// Whether a group of that exact name administers the machine.
constexpr bool isAdministratorGroup(std::string_view group) {
  return std::find(kAdministratorGroups.begin(), kAdministratorGroups.end(), group) != kAdministratorGroups.end();
}

}  // namespace shared
