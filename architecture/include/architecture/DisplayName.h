#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "architecture/Never.h"

namespace architecture {

// The display name of a type, as effect labels print it: the type's own innermost name, generic
// arguments in angle brackets separated by ", ", tuples as "(A, B)", the empty tuple as "()".
// Labels decide effect equality, so names come from explicit registrations: specialise
// DisplayName<T> with `static std::string name()`, or use ARCHITECTURE_DISPLAY_NAME at global
// scope. Nested types register only their innermost name ("Initialized", not
// "AppAction.Initialized").
template <class T>
struct DisplayName;

template <class T>
concept HasDisplayName = requires {
  { DisplayName<T>::name() } -> std::convertible_to<std::string>;
};

// The display name of T, computed once per type.
template <class T>
const std::string& displayName() {
  static_assert(HasDisplayName<T>,
                "This type has no display name. Register one at global scope with "
                "ARCHITECTURE_DISPLAY_NAME(\"Name\", Type) or specialise "
                "architecture::DisplayName<Type> with a static name() function.");
  static const std::string name = DisplayName<T>::name();
  return name;
}

namespace detail {
// Joins pieces of text into one string. (Used in place of chains of operator+, on which g++ 12
// at -O3 reports a false -Wrestrict.)
inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (auto piece : pieces) out.append(piece);
  return out;
}

template <class... Ts>
std::string joinDisplayNames() {
  std::string out;
  ((out += (out.empty() ? "" : ", "), out += displayName<Ts>()), ...);
  return out;
}
template <class... Ts>
std::string genericName(std::string_view base) {
  return concat({base, "<", joinDisplayNames<Ts...>(), ">"});
}
}  // namespace detail

#define ARCHITECTURE_DISPLAY_NAME(NAME, ...)                  \
  template <>                                                 \
  struct architecture::DisplayName<__VA_ARGS__> {             \
    static std::string name() { return NAME; }                \
  }

// Names of the standard types, in the forms the labels use.
#define ARCHITECTURE_BUILTIN_NAME(NAME, TYPE)    \
  template <>                                    \
  struct DisplayName<TYPE> {                     \
    static std::string name() { return NAME; }   \
  };

ARCHITECTURE_BUILTIN_NAME("Never", Never)
// The value of an operation that succeeds with nothing (std::expected<void, E>) is the empty
// tuple, as Unit is: Result<(), Error>.
ARCHITECTURE_BUILTIN_NAME("()", void)
ARCHITECTURE_BUILTIN_NAME("Bool", bool)
ARCHITECTURE_BUILTIN_NAME("String", std::string)
ARCHITECTURE_BUILTIN_NAME("Double", double)
ARCHITECTURE_BUILTIN_NAME("Float", float)
ARCHITECTURE_BUILTIN_NAME("Int8", std::int8_t)
ARCHITECTURE_BUILTIN_NAME("Int16", std::int16_t)
ARCHITECTURE_BUILTIN_NAME("Int32", std::int32_t)
ARCHITECTURE_BUILTIN_NAME("Int", std::int64_t)
ARCHITECTURE_BUILTIN_NAME("UInt8", std::uint8_t)
ARCHITECTURE_BUILTIN_NAME("UInt16", std::uint16_t)
ARCHITECTURE_BUILTIN_NAME("UInt32", std::uint32_t)
ARCHITECTURE_BUILTIN_NAME("UInt64", std::uint64_t)
#undef ARCHITECTURE_BUILTIN_NAME

template <class... Ts>
struct DisplayName<std::tuple<Ts...>> {
  static std::string name() { return detail::concat({"(", detail::joinDisplayNames<Ts...>(), ")"}); }
};
template <class A, class B>
struct DisplayName<std::pair<A, B>> {
  static std::string name() { return detail::concat({"(", detail::joinDisplayNames<A, B>(), ")"}); }
};
template <class T>
struct DisplayName<std::vector<T>> {
  static std::string name() { return detail::genericName<T>("Array"); }
};
template <class T>
struct DisplayName<std::optional<T>> {
  static std::string name() { return detail::genericName<T>("Optional"); }
};
template <class T, class E>
struct DisplayName<std::expected<T, E>> {
  static std::string name() { return detail::genericName<T, E>("Result"); }
};
template <class K, class V>
struct DisplayName<std::map<K, V>> {
  static std::string name() { return detail::genericName<K, V>("Dictionary"); }
};
template <class T>
struct DisplayName<std::set<T>> {
  static std::string name() { return detail::genericName<T>("Set"); }
};

}  // namespace architecture
