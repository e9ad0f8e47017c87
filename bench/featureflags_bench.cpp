// The enabled features of a user over a data file of 100 features, beside a plain lookup of the
// same keys' "enabled" fields in the parsed JSON document.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "platform/featureflags/FeatureFlags.h"

namespace {

std::string hundredFeatures() {
  nlohmann::json features = nlohmann::json::object();
  for (int i = 0; i < 100; ++i) {
    features["feature_" + std::to_string(i)] = {
        {"enabled", i % 2 == 0},
        {"rolloutPercent", 50},
        {"audience", {{"platform", {"linux", "macOS"}}}},
        {"variables", {{"index", i}}}};
  }
  return nlohmann::json{{"version", 1}, {"revision", 1}, {"events", nlohmann::json::array()}, {"features", features}}.dump();
}

const platform::featureflags::Attributes kAttributes{{"platform", "linux"}, {"app_instance_id", "instance-1"}};

void BM_GetEnabledFeatures(benchmark::State& state) {
  const auto file = platform::featureflags::DataFile::parse(hundredFeatures()).value();
  for (auto _ : state) benchmark::DoNotOptimize(file.enabledFeatures("instance-1", kAttributes));
}
BENCHMARK(BM_GetEnabledFeatures);

void BM_PlainJsonLookup(benchmark::State& state) {
  const auto document = nlohmann::json::parse(hundredFeatures());
  for (auto _ : state) {
    std::vector<std::string> keys;
    for (const auto& [key, feature] : document["features"].items()) {
      if (feature["enabled"].get<bool>()) keys.push_back(key);
    }
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_PlainJsonLookup);

}  // namespace

BENCHMARK_MAIN();
