#pragma once

#include "architecture/Effect.h"

namespace architecture {

// One step of a store's history: the action, the state it produced and the effect it returned.
// Equal when action, state and effect (by its description tree) are equal, in that order.
template <class State, class Action>
struct ActionRecord {
  Action action;
  State state;
  Effect<Action> effects;

  friend bool operator==(const ActionRecord&, const ActionRecord&) = default;
};

}  // namespace architecture
