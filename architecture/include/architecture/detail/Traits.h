#pragma once

#include <optional>
#include <type_traits>
#include <variant>

namespace architecture::detail {

// The parameter type of a callable with one concrete parameter: a function pointer, a lambda
// that is not generic, or a std::function. Used to work out the parent type of an environment
// function and the local action type of a store's action mapping.
template <class F, class = void>
struct FirstParameter {};

template <class R, class A, class... Rest>
struct FirstParameter<R (*)(A, Rest...)> {
  using type = A;
};
template <class R, class C, class A, class... Rest>
struct FirstParameter<R (C::*)(A, Rest...) const> {
  using type = A;
};
template <class R, class C, class A, class... Rest>
struct FirstParameter<R (C::*)(A, Rest...)> {
  using type = A;
};
template <class F>
struct FirstParameter<F, std::void_t<decltype(&F::operator())>>
    : FirstParameter<decltype(&F::operator())> {};

template <class F>
concept HasFirstParameter = requires { typename FirstParameter<std::decay_t<F>>::type; };

template <class F>
using FirstParameterOf = std::remove_cvref_t<typename FirstParameter<std::decay_t<F>>::type>;

// Enumerations with payloads are types derived from (or equal to) a std::variant. These find the
// variant base of such a type.
template <class... Ts>
const std::variant<Ts...>& asVariant(const std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
std::variant<Ts...>& asVariant(std::variant<Ts...>& v) {
  return v;
}

template <class T>
concept VariantBased = requires(const T& t) { detail::asVariant(t); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace architecture::detail
