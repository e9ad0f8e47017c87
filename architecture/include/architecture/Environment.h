#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "architecture/detail/Traits.h"

namespace architecture {

// How a pullback derives the child's environment from the parent's. Any of these serves:
// - `sameEnvironment`: the child works with the parent's environment itself (no copy);
// - a member pointer (&LegacyEnvironment::remoteConfig, &Both<L, R>::left): the member is read
//   in place;
// - a function of the parent environment with a concrete parameter type, returning the child
//   environment (by value, or by reference to read it in place);
// - environment<Parent>(f), for a function whose parameter type cannot be read off (a generic
//   lambda).
struct SameEnvironment {};
inline constexpr SameEnvironment sameEnvironment{};

template <class Parent, class F>
struct EnvironmentFunction {
  F function;
};

template <class Parent, class F>
EnvironmentFunction<Parent, std::decay_t<F>> environment(F&& function) {
  return {std::forward<F>(function)};
}

namespace detail {

// The parent environment type that an environment argument reads from, for a child environment
// of type Local.
template <class Arg, class Local>
struct EnvironmentParent {
  static_assert(HasFirstParameter<Arg>,
                "Cannot tell which parent environment this function reads: give its parameter a "
                "concrete type, or wrap it as architecture::environment<ParentEnvironment>(f).");
  using type = FirstParameterOf<Arg>;
};
template <class Local>
struct EnvironmentParent<SameEnvironment, Local> {
  using type = Local;
};
template <class Member, class Parent, class Local>
struct EnvironmentParent<Member Parent::*, Local> {
  using type = Parent;
};
template <class Parent, class F, class Local>
struct EnvironmentParent<EnvironmentFunction<Parent, F>, Local> {
  using type = Parent;
};

template <class Arg, class Local>
using EnvironmentParentOf = typename EnvironmentParent<std::decay_t<Arg>, Local>::type;

// Runs `body` with the child environment derived from `parent` by `arg`.
template <class Local, class Arg, class Parent, class Body>
decltype(auto) withEnvironment(const Arg& arg, const Parent& parent, Body&& body) {
  if constexpr (std::is_same_v<Arg, SameEnvironment>) {
    return body(static_cast<const Local&>(parent));
  } else if constexpr (std::is_member_object_pointer_v<Arg>) {
    return body(static_cast<const Local&>(parent.*arg));
  } else {
    const auto& function = [&]() -> const auto& {
      if constexpr (requires { arg.function; }) {
        return arg.function;
      } else {
        return arg;
      }
    }();
    using Result = decltype(std::invoke(function, parent));
    static_assert(std::is_convertible_v<Result, const Local&>,
                  "The environment function must return the child reducer's environment type.");
    decltype(auto) local = std::invoke(function, parent);
    return body(static_cast<const Local&>(local));
  }
}

}  // namespace detail
}  // namespace architecture
