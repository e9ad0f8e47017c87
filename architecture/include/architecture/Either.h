#pragma once

#include <string>
#include <utility>
#include <variant>

#include "architecture/CasePath.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"

namespace architecture {

// One of two things: the action of the left feature or of the right one, when two features sit
// side by side under one reducer.
template <class Left, class Right>
struct Either : std::variant<Case<"left", Left>, Case<"right", Right>> {
  using LeftCase = Case<"left", Left>;
  using RightCase = Case<"right", Right>;
  using Base = std::variant<LeftCase, RightCase>;
  using Base::Base;

  static Either left(Left value) { return Either(LeftCase{std::move(value)}); }
  static Either right(Right value) { return Either(RightCase{std::move(value)}); }

  // The extract and embed pairs of the two cases.
  static CasePath<Either, Left> leftPath() { return casePath<Either, LeftCase>(); }
  static CasePath<Either, Right> rightPath() { return casePath<Either, RightCase>(); }
};

// Both halves: the state and the environment of two features side by side. Each member serves as
// a member path to one half (&Both::left), and reading a member as an environment function.
template <class Left, class Right>
struct Both {
  Left left;
  Right right;
};

template <class Left, class Right>
struct DisplayName<Either<Left, Right>> {
  static std::string name() { return detail::genericName<Left, Right>("Either"); }
};
template <class Left, class Right>
struct DisplayName<Both<Left, Right>> {
  static std::string name() { return detail::genericName<Left, Right>("Both"); }
};

}  // namespace architecture
