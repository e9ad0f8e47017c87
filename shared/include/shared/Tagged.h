#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

namespace shared {

// A raw value with a type of its own, so that two identifiers held as the same raw type (an app
// instance identifier and a profile handle, both texts) cannot be mixed up:
//
//   using AppInstanceId = shared::Tagged<struct AppInstanceIdTag, std::string>;
//   ARCHITECTURE_DISPLAY_NAME("AppInstanceIdTag", AppInstanceIdTag);
//
// It compares, orders and hashes as its raw value, and prints as the bare raw value (a text
// without quotes, wherever it stands). Its display name is "Tagged<Tag, Raw>", from the
// registered names of both.
template <class Tag, class Raw>
struct Tagged {
  using RawValue = Raw;

  Raw rawValue{};

  Tagged() = default;
  explicit Tagged(Raw raw) : rawValue(std::move(raw)) {}
  template <class... Args>
    requires(sizeof...(Args) > 0 && std::constructible_from<Raw, Args...> &&
             !(sizeof...(Args) == 1 && (std::is_same_v<std::remove_cvref_t<Args>, Tagged> && ...)))
  explicit Tagged(Args&&... args) : rawValue(std::forward<Args>(args)...) {}

  friend bool operator==(const Tagged& a, const Tagged& b) { return a.rawValue == b.rawValue; }
  friend auto operator<=>(const Tagged& a, const Tagged& b)
    requires std::three_way_comparable<Raw>
  {
    return a.rawValue <=> b.rawValue;
  }
};

}  // namespace shared

template <class Tag, class Raw>
struct std::hash<shared::Tagged<Tag, Raw>> {
  std::size_t operator()(const shared::Tagged<Tag, Raw>& value) const noexcept(noexcept(std::hash<Raw>{}(value.rawValue))) {
    return std::hash<Raw>{}(value.rawValue);
  }
};

template <class Tag, class Raw>
struct architecture::DisplayName<shared::Tagged<Tag, Raw>> {
  static std::string name() { return detail::genericName<Tag, Raw>("Tagged"); }
};

template <class Tag, class Raw>
struct architecture::ValueText<shared::Tagged<Tag, Raw>> {
  static void write(TextWriter& out, const shared::Tagged<Tag, Raw>& value) {
    if constexpr (std::is_convertible_v<const Raw&, std::string_view>) {
      out.raw(std::string_view(value.rawValue));  // bare, even inside a payload or a record
    } else {
      writeValue(out, value.rawValue);
    }
  }
};
