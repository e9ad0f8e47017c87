#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "architecture/CasePath.h"
#include "architecture/Effect.h"
#include "architecture/Environment.h"
#include "architecture/Indexed.h"
#include "architecture/KeyPath.h"
#include "architecture/LifecycleAction.h"
#include "architecture/Never.h"
#include "architecture/ValueText.h"
#include "architecture/detail/SharedFunction.h"

namespace architecture {

template <class State, class Action, class Environment>
class Reducer;

namespace detail {

// A member pointer used as a writable accessor: the part is changed in place.
template <class Root, class Value>
struct MemberAccess {
  Value Root::*member;
  template <class Body>
  void read(const Root& root, Body&& body) const {
    body(root.*member);
  }
  template <class Body>
  void modify(Root& root, Body&& body) const {
    body(root.*member);
  }
};

// A case of an enumerated parent state used as an accessor: while the parent is in that case,
// the payload is taken out, changed, and the whole parent replaced by the changed case; in any
// other case nothing is reached.
template <class Root, class Value>
struct CaseAccess {
  CasePath<Root, Value> path;
  template <class Body>
  void modify(Root& root, Body&& body) const {
    auto local = path.extract(root);
    if (!local) return;
    body(*local);
    root = path.embed(std::move(*local));
  }
};

template <class State, class Action>
struct LifecycleShape : std::false_type {};
template <class Start, class Available>
struct LifecycleShape<std::optional<Available>, LifecycleAction<Start, Available>> : std::true_type {
  using StartType = Start;
  using AvailableType = Available;
};

}  // namespace detail

// The one place where state changes: given the state (changed in place), one action and the
// environment (read-only), a reducer returns the effect the store runs next. Features are small
// reducers over their own types, attached to their parents only through the operators below.
// Copies share the reduce function.
template <class State, class Action, class Environment>
class Reducer {
 public:
  using Function = detail::SharedFunction<Effect<Action>(State&, const Action&, const Environment&)>;

  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Reducer> &&
             std::is_invocable_r_v<Effect<Action>, const std::decay_t<F>&, State&, const Action&,
                                   const Environment&>)
  explicit Reducer(F&& reduce) : reduce_(std::forward<F>(reduce)) {}

  Effect<Action> reduce(State& state, const Action& action, const Environment& environment) const {
    return reduce_(state, action, environment);
  }

  // Runs every reducer on the same state, in order, each seeing what the ones before it left,
  // and merges their effects: merge(...merge(merge(Effect.none, e1), e2)..., en). An empty list
  // returns Effect.none.
  static Reducer combine(std::vector<Reducer> reducers) {
    return Reducer([reducers = std::move(reducers)](State& state, const Action& action,
                                                    const Environment& environment) {
      Effect<Action> effect = Effect<Action>::none();
      for (const auto& reducer : reducers) {
        effect = Effect<Action>::merge(std::move(effect), reducer.reduce(state, action, environment));
      }
      return effect;
    });
  }

  // Lifts this reducer into a parent along a member of the parent state (changed in place).
  template <class ParentState, class ParentAction, class EnvironmentArg>
  auto pullback(State ParentState::*state, CasePath<ParentAction, Action> action,
                EnvironmentArg environment) const {
    return pullbackThrough<ParentState>(detail::MemberAccess<ParentState, State>{state}, std::move(action),
                                        std::move(environment));
  }

  // Lifts this reducer into a parent along a writable key path (a getter and setter pair, or a
  // composed path). With a getter and setter the setter runs once for every matched action.
  template <class ParentState, class ParentAction, class EnvironmentArg>
  auto pullback(WritableKeyPath<ParentState, State> state, CasePath<ParentAction, Action> action,
                EnvironmentArg environment) const {
    return pullbackThrough<ParentState>(std::move(state), std::move(action), std::move(environment));
  }

  // Lifts this reducer into a parent whose state is an enumeration with this reducer's state as
  // one case's payload. While the parent state is another case, matched actions are dropped.
  template <class ParentState, class ParentAction, class EnvironmentArg>
  auto pullback(CasePath<ParentState, State> state, CasePath<ParentAction, Action> action,
                EnvironmentArg environment) const {
    return pullbackThrough<ParentState>(detail::CaseAccess<ParentState, State>{std::move(state)},
                                        std::move(action), std::move(environment));
  }

  // Lifts this reducer to every element of a list in the parent state. Its actions arrive as
  // Indexed values; an index outside the list drops the action. Outputs of the element's effect
  // are embedded with the index the action carried, whatever the list holds when they arrive.
  template <class ParentState, class ParentAction, class EnvironmentArg>
  auto forEach(std::vector<State> ParentState::*state, CasePath<ParentAction, Indexed<Action>> action,
               EnvironmentArg environment) const {
    return forEachThrough<ParentState>(detail::MemberAccess<ParentState, std::vector<State>>{state},
                                       std::move(action), std::move(environment));
  }
  template <class ParentState, class ParentAction, class EnvironmentArg>
  auto forEach(WritableKeyPath<ParentState, std::vector<State>> state,
               CasePath<ParentAction, Indexed<Action>> action, EnvironmentArg environment) const {
    return forEachThrough<ParentState>(std::move(state), std::move(action), std::move(environment));
  }

  // Runs this reducer only while its state is present; its effect is returned unchanged.
  Reducer<std::optional<State>, Action, Environment> optional() const {
    return Reducer<std::optional<State>, Action, Environment>(
        [child = *this](std::optional<State>& state, const Action& action, const Environment& environment) {
          if (!state) return Effect<Action>::none();
          return child.reduce(*state, action, environment);
        });
  }

  // Logs every action this reducer receives. `log` gets the action's text as the log renders it
  // (secrets redacted) and returns the effect that writes it; the result is merge(that effect
  // mapped into Action, the action's own effect), so the line is written after the subscribers
  // have seen the new state and before the action's own effect runs. The text is rendered
  // during the reduction, for every action.
  Reducer logActions(std::function<Effect<Never>(const std::string&)> log) const {
    return Reducer([child = *this, log = std::move(log)](State& state, const Action& action,
                                                         const Environment& environment) {
      Effect<Action> effect = child.reduce(state, action, environment);
      std::string text = describeForLog(action);
      return Effect<Action>::merge(log(text).template map<Action>(), std::move(effect));
    });
  }

  // The reducer of a resource's lifecycle, over an optional resource and LifecycleAction:
  // `start` runs `create` (a function from Start to an effect that emits the resource) and turns
  // each resource into `available`; `available` stores the resource (a held one is released
  // without being destroyed); `stop` clears the state and runs `destroy` (a function from the
  // resource to an effect with no outputs) on the resource it held. Because a second `available`
  // only releases the resource it replaces, resources should be handles that free what they hold
  // (a port, a device, a thread) when their last copy goes.
  template <class Create, class Destroy>
    requires detail::LifecycleShape<State, Action>::value
  static Reducer lifecycle(Create create, Destroy destroy) {
    using Available = typename detail::LifecycleShape<State, Action>::AvailableType;
    using Start = typename detail::LifecycleShape<State, Action>::StartType;
    static_assert(std::is_invocable_r_v<Effect<Available>, const Create&, Start>,
                  "create must take the Start payload and return an Effect of the resource.");
    static_assert(std::is_invocable_r_v<Effect<Never>, const Destroy&, Available>,
                  "destroy must take the resource and return an Effect<Never>.");
    return Reducer([create = std::move(create), destroy = std::move(destroy)](
                       State& state, const Action& action, const Environment&) -> Effect<Action> {
      return std::visit(
          [&](const auto& which) -> Effect<Action> {
            using Which = std::remove_cvref_t<decltype(which)>;
            if constexpr (std::is_same_v<Which, typename Action::StartCase>) {
              return std::invoke(create, which.value).template map<Action>([](Available resource) {
                return Action::available(std::move(resource));
              });
            } else if constexpr (std::is_same_v<Which, typename Action::AvailableCase>) {
              state = which.value;
              return Effect<Action>::none();
            } else {
              if (!state) return Effect<Action>::none();
              Available resource = std::move(*state);
              state.reset();
              return std::invoke(destroy, std::move(resource)).template map<Action>();
            }
          },
          detail::asVariant(action));
    });
  }

 private:
  template <class, class, class>
  friend class Reducer;

  template <class ParentAction, class Path>
  static Effect<ParentAction> embedEffect(Effect<Action> effect, const Path& action) {
    return std::move(effect).template map<ParentAction>(
        [action](Action output) { return action.embed(std::move(output)); });
  }

  template <class ParentState, class Access, class ParentAction, class EnvironmentArg>
  auto pullbackThrough(Access access, CasePath<ParentAction, Action> action,
                       EnvironmentArg environment) const {
    using ParentEnvironment = detail::EnvironmentParentOf<EnvironmentArg, Environment>;
    return Reducer<ParentState, ParentAction, ParentEnvironment>(
        [child = *this, access = std::move(access), action = std::move(action),
         environment = std::move(environment)](ParentState& parentState, const ParentAction& parentAction,
                                               const ParentEnvironment& parentEnvironment) {
          auto localAction = action.extract(parentAction);
          if (!localAction) return Effect<ParentAction>::none();
          // The environment function runs only once the child state has been reached.
          std::optional<Effect<Action>> effect;
          access.modify(parentState, [&](State& localState) {
            detail::withEnvironment<Environment>(environment, parentEnvironment, [&](const Environment& local) {
              effect.emplace(child.reduce(localState, *localAction, local));
            });
          });
          if (!effect) return Effect<ParentAction>::none();  // a parent state in another case
          return embedEffect<ParentAction>(std::move(*effect), action);
        });
  }

  template <class ParentState, class Access, class ParentAction, class EnvironmentArg>
  auto forEachThrough(Access access, CasePath<ParentAction, Indexed<Action>> action,
                      EnvironmentArg environment) const {
    using ParentEnvironment = detail::EnvironmentParentOf<EnvironmentArg, Environment>;
    return Reducer<ParentState, ParentAction, ParentEnvironment>(
        [child = *this, access = std::move(access), action = std::move(action),
         environment = std::move(environment)](ParentState& parentState, const ParentAction& parentAction,
                                               const ParentEnvironment& parentEnvironment) {
          auto indexed = action.extract(parentAction);
          if (!indexed) return Effect<ParentAction>::none();
          const std::int64_t index = indexed->index;
          bool inside = false;
          access.read(parentState, [&](const std::vector<State>& list) {
            inside = index >= 0 && static_cast<std::uint64_t>(index) < list.size();
          });
          if (!inside) return Effect<ParentAction>::none();  // the list is not touched
          std::optional<Effect<Action>> effect;
          access.modify(parentState, [&](std::vector<State>& list) {
            if (static_cast<std::uint64_t>(index) >= list.size()) return;  // a getter that disagrees
            detail::withEnvironment<Environment>(environment, parentEnvironment, [&](const Environment& local) {
              effect.emplace(child.reduce(list[static_cast<std::size_t>(index)], indexed->value, local));
            });
          });
          if (!effect) return Effect<ParentAction>::none();
          return std::move(*effect).template map<ParentAction>([action, index](Action output) {
            return action.embed(Indexed<Action>{index, std::move(output)});
          });
        });
  }

  Function reduce_;
};

}  // namespace architecture
