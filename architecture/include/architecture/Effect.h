#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "architecture/DisplayName.h"
#include "architecture/Never.h"
#include "architecture/Scheduler.h"
#include "architecture/Tree.h"
#include "architecture/ValueText.h"
#include "architecture/detail/SharedFunction.h"

namespace architecture {

// One argument of an environment operation, rendered for its effect's label: the text of the
// value, or "nil" when it is absent (std::nullopt, or an empty std::optional).
class Argument {
 public:
  Argument(std::nullopt_t) {}  // NOLINT: implicit, so nullopt can stand in an argument list

  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Argument>)
  Argument(const T& value)  // NOLINT: implicit, so any value can stand in an argument list
  {
    if constexpr (detail::IsOptional<T>::value) {
      if (value) text_ = describe(*value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      text_ = std::string(std::string_view(value));
    } else {
      text_ = describe(value);
    }
  }

  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

// "(" + the arguments' texts, absent ones as "nil", separated by ", " + ")"; "()" for none.
std::string describeArguments(std::span<const Argument> arguments);
inline std::string describeArguments(std::initializer_list<Argument> arguments) {
  return describeArguments(std::span<const Argument>(arguments.begin(), arguments.size()));
}

// The label of a named effect: the name before the first "(" of `function`, ": ", the argument
// list, " -> Effect<", the output type's display name, ">".
// describeEffectSignature("deleteProfile(_:run:)", {"abc"}, "Never") gives
// deleteProfile: (abc) -> Effect<Never>.
std::string describeEffectSignature(std::string_view function, std::span<const Argument> arguments,
                                    std::string_view outputTypeName);

// The description of a tree of labels, indented by 4 per level, each line "▿ " + label. A node
// labelled exactly "merge" prints no line; its children print at its own depth.
std::vector<std::string> descriptionLines(const Tree<std::string>& tree);

// The entries of the debug view: the description lines, split again at every line break, with
// empty pieces dropped.
std::vector<std::string> debugView(const std::vector<std::string>& lines);

template <class Output>
class Effect;

namespace detail {
template <class T>
struct IsEffect : std::false_type {};
template <class T>
struct IsEffect<Effect<T>> : std::true_type {};
}  // namespace detail

// The description of work a reducer asks the store to do: a run function that starts the work
// and calls its callback once per output, and a tree of labels telling how the effect was built.
// Building an effect does no work; running it starts the work, once per run. Effects cannot be
// stopped once they run. Two effects are equal when their trees are equal; run functions are
// never compared.
template <class Output>
class Effect {
 public:
  using Callback = std::function<void(Output)>;
  using Run = detail::SharedFunction<void(const Callback&)>;

  // An effect with the plain label "Effect<T>" over the given run function.
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Effect> &&
             std::is_invocable_v<const std::decay_t<F>&, const Callback&>)
  explicit Effect(F&& run)
      : tree_(detail::concat({"Effect<", displayName<Output>(), ">"})), run_(std::forward<F>(run)) {}

  // The empty effect, "Effect.none": running it never calls the callback.
  static Effect none() { return Effect(Tree<std::string>("Effect.none"), nothing()); }

  // An effect that emits `value` once per run, on the calling thread, before `run` returns.
  static Effect value(Output value)
    requires(!std::same_as<Output, Never>)
  {
    std::string label = detail::concat({"Effect<", displayName<Output>(), ">(value: ", describe(value), ")"});
    return Effect(Tree<std::string>(std::move(label)),
                  Run([value = std::move(value)](const Callback& callback) { callback(value); }));
  }

  // The effect of one environment operation, labelled with its name, its arguments and its
  // output type: named({profile.handle}, "deleteProfile(_:run:)", run).
  template <class F>
  static Effect named(std::initializer_list<Argument> arguments, std::string_view function, F&& run) {
    return named(std::span<const Argument>(arguments.begin(), arguments.size()), function,
                 std::forward<F>(run));
  }
  template <class F>
  static Effect named(std::span<const Argument> arguments, std::string_view function, F&& run) {
    return Effect(Tree<std::string>(describeEffectSignature(function, arguments, displayName<Output>())),
                  Run(std::forward<F>(run)));
  }

  // Each output v becomes transform(v), in the same order and on the same thread. The label is
  // "map(" + the target type's display name + ")" over this effect's tree. The target type is the
  // transform's result unless given: map<CardAction>(...).
  template <class U = void, class F>
  auto map(F transform) const& {
    return mapped<U>(tree_, run_, std::move(transform));
  }
  template <class U = void, class F>
  auto map(F transform) && {
    return mapped<U>(std::move(tree_), std::move(run_), std::move(transform));
  }

  // An effect with no possible outputs maps into any type without a transform.
  template <class U>
    requires std::same_as<Output, Never>
  Effect<U> map() const {
    return mapped<U>(tree_, run_, [](Never never) -> U { return absurd<U>(never); });
  }

  // Runs `first`, then `second`, with the same callback. Label "merge" over both trees. Nothing
  // is simplified: merging with Effect.none keeps its node.
  static Effect merge(Effect first, Effect second) {
    // A run that does nothing adds nothing when merged: the other run serves alone. Combined
    // reducers merge many Effect.none, so this saves most of their allocations.
    Run run;
    if (first.run_.sameAs(nothing())) {
      run = std::move(second.run_);
    } else if (second.run_.sameAs(nothing())) {
      run = std::move(first.run_);
    } else {
      run = Run([a = std::move(first.run_), b = std::move(second.run_)](const Callback& callback) {
        a(callback);
        b(callback);
      });
    }
    return Effect(Tree<std::string>::node("merge", std::move(first.tree_), std::move(second.tree_)),
                  std::move(run));
  }

  // Starts this effect's work on `scheduler`. Outputs are not moved again.
  Effect observe(const Scheduler& scheduler, Scheduler::When when) const {
    return Effect(Tree<std::string>::node(describeScheduler("observe(on:_:)", scheduler.queue, when),
                                          Tree<std::string>(tree_)),
                  Run([source = run_, scheduler, when](const Callback& callback) {
                    scheduler.perform(when, [source, callback] { source(callback); });
                  }));
  }

  // Runs this effect at once and delivers each output as its own work item on `scheduler`.
  Effect receive(const Scheduler& scheduler, Scheduler::When when) const {
    return Effect(Tree<std::string>::node(describeScheduler("receive(on:_:)", scheduler.queue, when),
                                          Tree<std::string>(tree_)),
                  Run([source = run_, scheduler, when](const Callback& callback) {
                    source([scheduler, when, callback](Output value) {
                      scheduler.perform(when, [callback, value = std::move(value)] { callback(value); });
                    });
                  }));
  }

  // Passes every output on, and for each output that satisfies `when` runs this effect again
  // after a pause of 0.05 to 0.1 seconds on the main queue, at most `count` times in all. The
  // label is the plain "Effect<T>": the source's tree does not appear.
  Effect retry(std::int64_t count, std::function<bool(const Output&)> when) const
    requires(!std::same_as<Output, Never>)
  {
    return Effect([source = run_, when = std::move(when), count](const Callback& callback) {
      runRetrying(source, when, callback, count);
    });
  }

  // Passes on only the outputs that satisfy `predicate`. Label "Effect<T>".
  Effect filter(std::function<bool(const Output&)> predicate) const
    requires(!std::same_as<Output, Never>)
  {
    return Effect([source = run_, predicate = std::move(predicate)](const Callback& callback) {
      source([predicate, callback](Output value) {
        if (predicate(value)) callback(std::move(value));
      });
    });
  }

  // Starts the work. Every output reaches `callback`.
  void run(const Callback& callback) const { run_(callback); }

  const Tree<std::string>& tree() const { return tree_; }

  std::vector<std::string> descriptionLines() const { return architecture::descriptionLines(tree_); }
  std::vector<std::string> debugView() const { return architecture::debugView(descriptionLines()); }

  friend bool operator==(const Effect& a, const Effect& b) { return a.tree_ == b.tree_; }

  friend std::ostream& operator<<(std::ostream& out, const Effect& effect) {
    for (const auto& line : effect.descriptionLines()) out << "\n" << line;
    return out;
  }

 private:
  template <class>
  friend class Effect;
  template <class A, class B>
  friend Effect<std::tuple<A, B>> zip(Effect<A> first, Effect<B> second);

  Effect(Tree<std::string> tree, Run run) : tree_(std::move(tree)), run_(std::move(run)) {}

  // The shared run of effects that never call their callback.
  static const Run& nothing() {
    static const Run run = [](const Callback&) {};
    return run;
  }

  template <class U, class F, class T, class R>
  static auto mapped(T&& tree, R&& source, F transform) {
    using Target = typename std::conditional_t<std::is_void_v<U>, std::invoke_result<F&, Output>,
                                               std::type_identity<U>>::type;
    using TargetCallback = typename Effect<Target>::Callback;
    Tree<std::string> node = Tree<std::string>::node(detail::concat({"map(", displayName<Target>(), ")"}),
                                                     Tree<std::string>(std::forward<T>(tree)));
    if (source.sameAs(nothing())) {
      // A source that never emits maps to a target that never emits.
      return Effect<Target>(std::move(node), Effect<Target>::nothing());
    }
    return Effect<Target>(
        std::move(node),
        typename Effect<Target>::Run([source = Run(std::forward<R>(source)),
                                      transform = std::move(transform)](const TargetCallback& callback) {
          // The transform is copied into the callback: the source may deliver after this run has
          // returned and the effect itself is gone.
          source([transform, callback](Output value) { callback(transform(std::move(value))); });
        }));
  }

  static void runRetrying(const Run& source, const std::function<bool(const Output&)>& when,
                          const Callback& callback, std::int64_t remaining) {
    source([source, when, callback, remaining](Output value) {
      callback(value);
      if (remaining <= 0 || !when(value)) return;
      detail::postRetryToMain([source, when, callback, remaining] {
        runRetrying(source, when, callback, remaining - 1);
      });
    });
  }

  Tree<std::string> tree_;
  Run run_;
};

// Joins two effects into an effect of pairs. Running it runs `first`, then `second`, with the
// same callback; each side keeps its latest output, and every output after which both sides have
// one emits the pair (first's latest, second's latest), whichever side completed it. Label "zip"
// over both trees. With two effects that each emit once, the pair comes when the second emits.
template <class A, class B>
Effect<std::tuple<A, B>> zip(Effect<A> first, Effect<B> second) {
  using Output = std::tuple<A, B>;
  using Callback = typename Effect<Output>::Callback;
  Tree<std::string> tree = Tree<std::string>::node("zip", std::move(first.tree_), std::move(second.tree_));
  typename Effect<Output>::Run run([a = std::move(first.run_), b = std::move(second.run_)](const Callback& callback) {
    // The slots live as long as either side may still emit, which can be after this run returns.
    struct Slots {
      std::optional<A> first;
      std::optional<B> second;
    };
    auto latest = std::make_shared<Slots>();
    a([latest, callback](A value) {
      latest->first = std::move(value);
      if (latest->second) callback(Output(*latest->first, *latest->second));
    });
    b([latest, callback](B value) {
      latest->second = std::move(value);
      if (latest->first) callback(Output(*latest->first, *latest->second));
    });
  });
  return Effect<Output>(std::move(tree), std::move(run));
}

}  // namespace architecture
