#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "architecture/Cancellable.h"
#include "architecture/CasePath.h"
#include "architecture/Effect.h"
#include "architecture/Fatal.h"
#include "architecture/Indexed.h"
#include "architecture/Reducer.h"
#include "architecture/detail/Traits.h"

namespace architecture {

namespace detail {

// A random 128-bit key, drawn anew for each subscription.
struct SubscriptionKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const SubscriptionKey&, const SubscriptionKey&) = default;
};
struct SubscriptionKeyHash {
  std::size_t operator()(const SubscriptionKey& key) const {
    return static_cast<std::size_t>(key.high ^ (key.low * 0x9e3779b97f4a7c15ULL));
  }
};
SubscriptionKey randomSubscriptionKey();

// The subscribers of a root store. A notification pass works on a snapshot that shares the
// table; only a subscription added or cancelled while a pass holds the snapshot copies it.
template <class State>
class SubscriberTable {
 public:
  using Subscriber = std::function<void(const State&)>;
  using Map = std::unordered_map<SubscriptionKey, std::shared_ptr<const Subscriber>, SubscriptionKeyHash>;

  void insert(SubscriptionKey key, Subscriber subscriber) {
    writable().insert_or_assign(key, std::make_shared<const Subscriber>(std::move(subscriber)));
  }

  // Removes the entry, then releases the subscriber once the table is consistent again (its
  // captures' destructors may subscribe or cancel).
  void erase(SubscriptionKey key) {
    auto found = map_->find(key);
    if (found == map_->end()) return;
    std::shared_ptr<const Subscriber> released = found->second;
    writable().erase(key);
    released.reset();
  }

  std::shared_ptr<const Map> snapshot() const { return map_; }

 private:
  Map& writable() {
    if (map_.use_count() > 1) map_ = std::make_shared<Map>(*map_);
    return *map_;
  }

  std::shared_ptr<Map> map_ = std::make_shared<Map>();
};

template <class Embed, class = void>
struct LocalActionOfEmbed {
  static_assert(HasFirstParameter<Embed>,
                "Cannot tell the local action type of this action mapping: give its parameter a "
                "concrete type, or pass the CasePath of the parent's action case.");
  using type = FirstParameterOf<Embed>;
};
template <class Action, class Local>
struct LocalActionOfEmbed<CasePath<Action, Local>> {
  using type = Local;
};

template <class Embed>
using LocalActionOf = typename LocalActionOfEmbed<std::decay_t<Embed>>::type;

template <class Result, class Embed, class Local>
Result embedAction(const Embed& embed, Local&& local) {
  if constexpr (requires { embed.embed(std::forward<Local>(local)); }) {
    return embed.embed(std::forward<Local>(local));
  } else {
    return std::invoke(embed, std::forward<Local>(local));
  }
}

template <class T>
struct IndexedValue;
template <class T>
struct IndexedValue<Indexed<T>> {
  using type = T;
};

}  // namespace detail

// The single owner of a program's state, or a view's window onto part of it. A root store
// applies each action through its reducer, calls every subscriber with the new state, and runs
// the effect the reducer returned, feeding each output back in as an action. Sends are
// synchronous and re-entrant: a send made by a subscriber or an effect while another is under
// way runs to completion at once, nested inside it. There is no queue, no lock and no thread
// check; stores are used on the main thread only.
//
// Copies act on the same state and subscribers. A derived store (from `scope`) has no state of
// its own: its subscriptions are subscriptions to the root.
template <class State, class Action>
class Store {
 public:
  using Subscriber = std::function<void(const State&)>;
  using GetState = std::function<State()>;
  using Subscribe = std::function<std::shared_ptr<Cancellable>(Subscriber)>;
  using Send = std::function<void(const Action&)>;

  Store(GetState getState, Subscribe subscribe, Send send)
      : functions_(std::make_shared<const Functions>(Functions{std::move(getState), std::move(subscribe), std::move(send)})) {}

  // A root store over `reducer`, starting from `initialState`, with its own copy of
  // `environment`.
  template <class Environment>
  Store(State initialState, Reducer<State, Action, Environment> reducer, Environment environment) {
    using Core = RootCore<Environment>;
    auto core = std::make_shared<Core>(std::move(initialState), std::move(reducer), std::move(environment));
    functions_ = std::make_shared<const Functions>(Functions{
        [core] { return core->state; },
        [core](Subscriber subscriber) { return Core::subscribe(core, std::move(subscriber)); },
        [core](const Action& action) { Core::send(core, action); },
    });
  }

  // A copy of the current state.
  State getState() const { return functions_->getState(); }

  // Calls `subscriber` at once with the current state, then registers it for every later send.
  // The subscription lasts as long as the returned handle.
  template <class F>
  [[nodiscard]] std::shared_ptr<Cancellable> subscribe(F&& subscriber) const {
    // The first call may drop the last copy of this store (see send).
    const std::shared_ptr<const Functions> keep = functions_;
    return keep->subscribe(Subscriber(std::forward<F>(subscriber)));
  }

  // Applies one action; returns once the reducer, every subscriber and the synchronous part of
  // the effect (with every action it emitted synchronously) have run.
  //
  // Everything the send uses stays alive until it returns, whoever lets go of it meanwhile: a
  // subscriber may drop the very store the action came through (a form that closes itself from
  // its own cancel button drops its view, and the view's store with it), and with that store its
  // parents and the root's functions.
  void send(const Action& action) const {
    const std::shared_ptr<const Functions> keep = functions_;
    keep->send(action);
  }

  // A store over part of this one. `toLocal` maps the state (a function, or a member pointer);
  // `fromLocal` wraps a local action into this store's action (a function with a concrete
  // parameter type, or a CasePath whose embed is used).
  //
  // When `toLocal` returns a std::optional the derived store has the optional form: while the
  // child is absent its subscribers are skipped, and reading its state is a programming error
  // that stops the program. Otherwise every parent state reaches its subscribers.
  template <class ToLocal, class FromLocal>
  auto scope(ToLocal toLocal, FromLocal fromLocal) const {
    using Mapped = std::remove_cvref_t<std::invoke_result_t<const ToLocal&, const State&>>;
    using LocalAction = detail::LocalActionOf<FromLocal>;
    if constexpr (detail::IsOptional<Mapped>::value) {
      using LocalState = typename Mapped::value_type;
      return Store<LocalState, LocalAction>(
          [parent = *this, toLocal] {
            const State state = parent.getState();
            auto local = std::invoke(toLocal, state);
            if (!local) fatalError("Read the state of a scoped store whose child state is absent.");
            return LocalState(std::move(*local));
          },
          [parent = *this, toLocal](typename Store<LocalState, LocalAction>::Subscriber subscriber) {
            return parent.subscribe([toLocal, subscriber = std::move(subscriber)](const State& state) {
              auto local = std::invoke(toLocal, state);
              if (local) subscriber(*local);
            });
          },
          [parent = *this, fromLocal](const LocalAction& action) {
            parent.send(detail::embedAction<Action>(fromLocal, action));
          });
    } else {
      using LocalState = Mapped;
      return Store<LocalState, LocalAction>(
          [parent = *this, toLocal] {
            const State state = parent.getState();
            return LocalState(std::invoke(toLocal, state));
          },
          [parent = *this, toLocal](typename Store<LocalState, LocalAction>::Subscriber subscriber) {
            return parent.subscribe([toLocal, subscriber = std::move(subscriber)](const State& state) {
              subscriber(std::invoke(toLocal, state));
            });
          },
          [parent = *this, fromLocal](const LocalAction& action) {
            parent.send(detail::embedAction<Action>(fromLocal, action));
          });
    }
  }

  // A store over the element at `index` of a list in this store's state: present while the index
  // is inside the list; its actions are wrapped as Indexed with that index and embedded by
  // `embedIndexed` (a CasePath to the Indexed case, or a function taking the Indexed action).
  template <class List, class EmbedIndexed>
  auto scope(List list, std::int64_t index, EmbedIndexed embedIndexed) const {
    using Elements = std::remove_cvref_t<std::invoke_result_t<const List&, const State&>>;
    using LocalState = typename Elements::value_type;
    using LocalAction = typename detail::IndexedValue<detail::LocalActionOf<EmbedIndexed>>::type;
    return scope(
        [list, index](const State& state) -> std::optional<LocalState> {
          const auto& elements = std::invoke(list, state);
          if (index < 0 || static_cast<std::uint64_t>(index) >= elements.size()) return std::nullopt;
          return elements[static_cast<std::size_t>(index)];
        },
        [embedIndexed, index](const LocalAction& action) -> Action {
          return detail::embedAction<Action>(embedIndexed, Indexed<LocalAction>{index, action});
        });
  }

  // Delivers the value `derive` reads from each state (a function or a member pointer), at once
  // and then whenever it differs from the last value delivered to this observation.
  template <class Derive, class Perform>
  [[nodiscard]] std::shared_ptr<Cancellable> observe(Derive derive, Perform perform) const {
    using Value = std::remove_cvref_t<std::invoke_result_t<const Derive&, const State&>>;
    static_assert(std::equality_comparable<Value>,
                  "observe() suppresses repeated values, so the observed value needs ==.");
    return subscribe([derive = std::move(derive), perform = std::move(perform),
                      last = std::optional<Value>()](const State& state) mutable {
      Value value = std::invoke(derive, state);
      if (last && *last == value) return;
      // The slot is written before the observer runs, so a send the observer makes that brings
      // the same value back is not delivered again.
      last = value;
      perform(value);
    });
  }

 private:
  template <class, class>
  friend class Store;

  template <class Environment>
  struct RootCore {
    RootCore(State initial, Reducer<State, Action, Environment> r, Environment e)
        : state(std::move(initial)), reducer(std::move(r)), environment(std::move(e)) {}

    State state;
    std::shared_ptr<detail::SubscriberTable<State>> table = std::make_shared<detail::SubscriberTable<State>>();
    Reducer<State, Action, Environment> reducer;
    const Environment environment;

    // `core` is held by value: the caller's reference may live in a closure that a subscriber
    // destroys during this send.
    static void send(std::shared_ptr<RootCore> core, const Action& action) {
      Effect<Action> effect = core->reducer.reduce(core->state, action, core->environment);
      // Every subscriber of the table as it stands now; each sees the state at the moment of its
      // own call, which nested sends may already have changed.
      const auto snapshot = core->table->snapshot();
      for (const auto& entry : *snapshot) (*entry.second)(core->state);
      effect.run([core](Action next) { send(core, next); });
    }

    static std::shared_ptr<Cancellable> subscribe(std::shared_ptr<RootCore> core, Subscriber subscriber) {
      // The first call comes before registration: the subscriber may subscribe, cancel or send.
      subscriber(core->state);
      const auto key = detail::randomSubscriptionKey();
      core->table->insert(key, std::move(subscriber));
      return std::make_shared<Cancellable>([table = core->table, key] { table->erase(key); });
    }
  };

  // The three functions, shared by every copy of the store: a copy costs one reference count, and
  // a send or subscribe holds the functions (and so everything they hold) until it returns.
  struct Functions {
    GetState getState;
    Subscribe subscribe;
    Send send;
  };
  std::shared_ptr<const Functions> functions_;
};

}  // namespace architecture
