#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include "architecture/CasePath.h"
#include "architecture/Enum.h"

namespace app::root {

namespace detail {
template <class Variant, architecture::CaseName Name>
constexpr std::size_t caseIndex() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = sizeof...(I);
    (void)((std::variant_alternative_t<I, Variant>::caseName == Name.view() ? (found = I, true) : false) || ...);
    return found;
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}
}  // namespace detail

// The alternative of the enumeration `Enum` whose case is named `Name`.
template <class Enum, architecture::CaseName Name>
using CaseNamed = std::variant_alternative_t<detail::caseIndex<typename Enum::variant, Name>(), typename Enum::variant>;

// The extract and embed pair of the case named `Name` of an enumeration of cases:
//   casePathNamed<AppAction::Initialized, "home">()  // CasePath<AppAction::Initialized, HomeAction>
template <class Enum, architecture::CaseName Name>
auto casePathNamed() {
  static_assert(detail::caseIndex<typename Enum::variant, Name>() < std::variant_size_v<typename Enum::variant>,
                "This enumeration has no case of that name.");
  return architecture::casePath<Enum, CaseNamed<Enum, Name>>();
}

}  // namespace app::root
