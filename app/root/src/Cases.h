#pragma once

// Reaching the cases of the root's enumerations by name: the case type, a value of a case built
// from its payload, the payload of a value when it is of that case, and the case's path.

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "architecture/CasePath.h"
#include "architecture/Enum.h"
#include "architecture/detail/Traits.h"

namespace app::root::cases {

template <class Enum>
using VariantOf = std::remove_cvref_t<decltype(architecture::detail::asVariant(std::declval<const Enum&>()))>;

template <architecture::CaseName Name, class Variant, std::size_t I = 0>
consteval std::size_t indexOf() {
  static_assert(I < std::variant_size_v<Variant>, "No case of this name in the enumeration.");
  if constexpr (std::variant_alternative_t<I, Variant>::caseName == Name.view()) {
    return I;
  } else {
    return indexOf<Name, Variant, I + 1>();
  }
}

// The case type named `Name` of the enumeration `Enum`.
template <architecture::CaseName Name, class Enum>
using CaseOf = std::variant_alternative_t<indexOf<Name, VariantOf<Enum>>(), VariantOf<Enum>>;

// A value of the case `Name`, its payload built from `args`.
template <architecture::CaseName Name, class Enum, class... Args>
Enum make(Args&&... args) {
  using C = CaseOf<Name, Enum>;
  if constexpr (std::is_void_v<typename C::PayloadType>) {
    static_assert(sizeof...(Args) == 0, "This case carries no payload.");
    return Enum(C{});
  } else {
    return Enum(C{typename C::PayloadType(std::forward<Args>(args)...)});
  }
}

// The payload of `value` when it is of the case `Name` (for a case without one, the case
// itself); null otherwise.
template <architecture::CaseName Name, class Enum>
auto get(const Enum& value) {
  using C = CaseOf<Name, Enum>;
  const C* found = std::get_if<C>(&architecture::detail::asVariant(value));
  if constexpr (std::is_void_v<typename C::PayloadType>) {
    return found;
  } else {
    return found != nullptr ? &found->value : nullptr;
  }
}

template <architecture::CaseName Name, class Enum>
bool is(const Enum& value) {
  return std::holds_alternative<CaseOf<Name, Enum>>(architecture::detail::asVariant(value));
}

// The extract and embed pair of the case `Name`.
template <architecture::CaseName Name, class Enum>
auto path() {
  return architecture::casePath<Enum, CaseOf<Name, Enum>>();
}

}  // namespace app::root::cases
