#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "app/posture/Halvex.h"
#include "app/root/AppInstanceId.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Effect.h"
#include "architecture/Reducer.h"
#include "architecture/Tuple.h"

namespace app::posture {

// The posture record with the app instance identifier it is built for.
using HalvexPair = architecture::Tuple2<HalvexState, root::AppInstanceId>;
using HalvexReducer = architecture::Reducer<HalvexPair, HalvexAction, shell::LegacyEnvironment>;

// One collection step's share of a rebuild: its member of the record being built and its flag.
template <class Value>
struct HalvexStepState {
  Value value;
  bool flag = false;

  friend bool operator==(const HalvexStepState&, const HalvexStepState&) = default;
};

template <class Raw, class Member>
using HalvexCollectionReducer =
    architecture::Reducer<HalvexStepState<Member>, HalvexCollectionAction<Raw>, shell::LegacyEnvironment>;

// The generic collection step. `update` clears the flag and runs `effect`, each output coming
// back as `available`; `available` writes the converted value, raises the flag and answers
// `done`; `done` changes nothing. The environment is not read: the step runs the effect it was
// built with.
template <class Raw, class Member>
HalvexCollectionReducer<Raw, Member> halvexCollectionReducer(architecture::Effect<Raw> effect,
                                                             std::function<Member(const Raw&)> convert) {
  using Action = HalvexCollectionAction<Raw>;
  return HalvexCollectionReducer<Raw, Member>(
      [effect = std::move(effect), convert = std::move(convert)](
          HalvexStepState<Member>& state, const Action& action,
          const shell::LegacyEnvironment&) -> architecture::Effect<Action> {
        if (std::holds_alternative<PC<"update">>(action)) {
          state.flag = false;
          return effect.map([](Raw value) { return Action::available(std::move(value)); });
        }
        if (const auto* available = std::get_if<PC<"available", Raw>>(&action)) {
          state.value = convert(available->value);
          state.flag = true;
          return architecture::Effect<Action>::value(Action::done());
        }
        return architecture::Effect<Action>::none();
      });
}

// The main reducer: starts a rebuild on `update` (unless one runs), and completes it on the first
// collection action that finds every flag raised, publishing the record with `halvexUpdated`.
// Built once on first use.
const HalvexReducer& halvexMainReducer();

// The posture feature: the main reducer followed by the fifteen collection steps, nested to the
// right in flag order (FileVault before the disks). The steps take their operations from
// Current().halvex when this is called, and keep them.
HalvexReducer makeHalvexReducer();

// The feature's reducer of the app, made by makeHalvexReducer() on first use and kept.
const HalvexReducer& halvexReducer();

}  // namespace app::posture

