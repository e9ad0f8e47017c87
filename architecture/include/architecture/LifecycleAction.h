#pragma once

#include <string>
#include <utility>
#include <variant>

#include "architecture/CasePath.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"

namespace architecture {

// Starts, publishes and stops one resource that lives outside the store (a client of an outside
// service, the camera, a local web server). Reducer::lifecycle interprets it.
template <class Start, class Available>
struct LifecycleAction
    : std::variant<Case<"start", Start>, Case<"available", Available>, Case<"stop">> {
  using StartCase = Case<"start", Start>;
  using AvailableCase = Case<"available", Available>;
  using StopCase = Case<"stop">;
  using Base = std::variant<StartCase, AvailableCase, StopCase>;
  using Base::Base;

  static LifecycleAction start(Start value) { return LifecycleAction(StartCase{std::move(value)}); }
  static LifecycleAction available(Available value) {
    return LifecycleAction(AvailableCase{std::move(value)});
  }
  static LifecycleAction stop() { return LifecycleAction(StopCase{}); }
};

template <class Start, class Available>
struct DisplayName<LifecycleAction<Start, Available>> {
  static std::string name() { return detail::genericName<Start, Available>("LifecycleAction"); }
};

}  // namespace architecture
