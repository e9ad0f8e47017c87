// Cost of the state store beside the plain alternatives, measured in one run:
// - one send through a root store over a dozen pulled-back features with ten observers, beside
//   calling the combined reducer directly and beside a plain function that makes the same change;
// - building and comparing a typical effect tree, beside building and comparing the same labels
//   as a plain list of strings.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "architecture/Architecture.h"

namespace {

using namespace architecture;

struct FeatureState {
  int counter = 0;
  std::string label;
};

struct FeatureAction : std::variant<Case<"increment">, Case<"rename", std::string>> {
  using variant::variant;
  using Increment = Case<"increment">;
  using Rename = Case<"rename", std::string>;
};

struct Environment {
  std::string name = "live";
};

}  // namespace

ARCHITECTURE_DISPLAY_NAME("FeatureAction", FeatureAction);

namespace {

constexpr std::size_t featureCount = 12;

struct RootState {
  FeatureState f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11;
};

constexpr std::array<FeatureState RootState::*, featureCount> members{
    &RootState::f0, &RootState::f1, &RootState::f2, &RootState::f3, &RootState::f4,  &RootState::f5,
    &RootState::f6, &RootState::f7, &RootState::f8, &RootState::f9, &RootState::f10, &RootState::f11};

struct RootAction
    : std::variant<Case<"f0", FeatureAction>, Case<"f1", FeatureAction>, Case<"f2", FeatureAction>,
                   Case<"f3", FeatureAction>, Case<"f4", FeatureAction>, Case<"f5", FeatureAction>,
                   Case<"f6", FeatureAction>, Case<"f7", FeatureAction>, Case<"f8", FeatureAction>,
                   Case<"f9", FeatureAction>, Case<"f10", FeatureAction>, Case<"f11", FeatureAction>> {
  using variant::variant;
  using Base = variant;
};

}  // namespace

ARCHITECTURE_DISPLAY_NAME("AppAction", RootAction);

namespace {

using FeatureReducer = Reducer<FeatureState, FeatureAction, Environment>;
using RootReducer = Reducer<RootState, RootAction, Environment>;

const FeatureReducer feature([](FeatureState& state, const FeatureAction& action, const Environment&) {
  if (std::holds_alternative<FeatureAction::Increment>(action)) {
    ++state.counter;
  } else {
    state.label = std::get<FeatureAction::Rename>(action).value;
  }
  return Effect<FeatureAction>::none();
});

template <std::size_t... I>
RootReducer makeRoot(std::index_sequence<I...>) {
  return RootReducer::combine({feature.pullback(
      members[I], casePath<RootAction, std::variant_alternative_t<I, RootAction::Base>>(), sameEnvironment)...});
}

const RootReducer root = makeRoot(std::make_index_sequence<featureCount>());

// The last feature's action: every pullback before it tries and fails to extract it.
const RootAction lastIncrement{std::in_place_index<featureCount - 1>,
                               Case<"f11", FeatureAction>{FeatureAction(FeatureAction::Increment{})}};

// The same change as a plain function.
[[gnu::noinline]] void plainReduce(RootState& state, const RootAction& action) {
  const auto& payload = std::get<featureCount - 1>(action).value;
  if (std::holds_alternative<FeatureAction::Increment>(payload)) {
    ++state.f11.counter;
  } else {
    state.f11.label = std::get<FeatureAction::Rename>(payload).value;
  }
}

void BM_PlainFunction(benchmark::State& bench) {
  RootState state;
  for (auto _ : bench) {
    plainReduce(state, lastIncrement);
    benchmark::DoNotOptimize(state);
  }
}
BENCHMARK(BM_PlainFunction);

void BM_CombinedReducer(benchmark::State& bench) {
  RootState state;
  const Environment environment;
  for (auto _ : bench) {
    auto effect = root.reduce(state, lastIncrement, environment);
    benchmark::DoNotOptimize(effect);
  }
}
BENCHMARK(BM_CombinedReducer);

void BM_StoreSendTenObservers(benchmark::State& bench) {
  Store<RootState, RootAction> store(RootState{}, root, Environment{});
  CancellableBag bag;
  for (std::size_t i = 0; i < 10; ++i) {
    store.observe([member = members[i]](const RootState& s) { return (s.*member).counter; },
                  [](int value) { benchmark::DoNotOptimize(value); })
        ->store(bag);
  }
  for (auto _ : bench) store.send(lastIncrement);
}
BENCHMARK(BM_StoreSendTenObservers);

// The effect a typical feature action yields at the root: the combined merges of a dozen
// features, one of them mapped over the blocking-work pattern around a named operation.
Effect<RootAction> typicalEffect() {
  auto work = Effect<std::string>::named({std::string("profile-handle"), std::nullopt}, "getProfile(_:_:run:)",
                                         [](const auto& callback) { callback("x"); })
                  .observe(Scheduler::global(), Scheduler::When::immediately())
                  .receive(Scheduler::main(), Scheduler::When::immediately())
                  .map([](std::string name) { return FeatureAction(FeatureAction::Rename{std::move(name)}); })
                  .map([](FeatureAction a) {
                    return RootAction(std::in_place_index<featureCount - 1>, Case<"f11", FeatureAction>{std::move(a)});
                  });
  auto effect = Effect<RootAction>::none();
  for (std::size_t i = 0; i + 1 < featureCount; ++i) effect = Effect<RootAction>::merge(std::move(effect), Effect<RootAction>::none());
  return Effect<RootAction>::merge(std::move(effect), std::move(work));
}

std::vector<std::string> typicalLabels() {
  std::vector<std::string> labels;
  labels.reserve(2 * featureCount + 5);
  labels.emplace_back("Effect.none");
  for (std::size_t i = 0; i + 1 < featureCount; ++i) {
    labels.emplace_back("merge");
    labels.emplace_back("Effect.none");
  }
  labels.emplace_back("merge");
  labels.emplace_back("map(AppAction)");
  labels.emplace_back("map(FeatureAction)");
  labels.emplace_back("receive(on: main, when: immediately)");
  labels.emplace_back("observe(on: global, when: immediately)");
  labels.emplace_back("getProfile: (profile-handle, nil) -> Effect<String>");
  return labels;
}

void BM_BuildEffectTree(benchmark::State& bench) {
  for (auto _ : bench) {
    auto effect = typicalEffect();
    benchmark::DoNotOptimize(effect);
  }
}
BENCHMARK(BM_BuildEffectTree);

void BM_BuildPlainLabels(benchmark::State& bench) {
  for (auto _ : bench) {
    auto labels = typicalLabels();
    benchmark::DoNotOptimize(labels);
  }
}
BENCHMARK(BM_BuildPlainLabels);

void BM_CompareEffectTrees(benchmark::State& bench) {
  const auto a = typicalEffect();
  const auto b = typicalEffect();  // built separately: nothing shared, every node compared
  for (auto _ : bench) {
    bool equal = a == b;
    benchmark::DoNotOptimize(equal);
  }
}
BENCHMARK(BM_CompareEffectTrees);

void BM_ComparePlainLabels(benchmark::State& bench) {
  const auto a = typicalLabels();
  const auto b = typicalLabels();
  for (auto _ : bench) {
    bool equal = a == b;
    benchmark::DoNotOptimize(equal);
  }
}
BENCHMARK(BM_ComparePlainLabels);

}  // namespace

BENCHMARK_MAIN();
