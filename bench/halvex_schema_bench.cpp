// Encoding a fully filled posture message: to protobuf bytes, to proto3 JSON text and to the
// dictionary, with nlohmann's dump of the same content as the plain alternative for the JSON text.
// Equality and hash run through the encoding too, so they are measured here as well.

#include "SchemaTestSupport.h"

#include <benchmark/benchmark.h>

namespace {

using halvex::schema::testing::FullPosture;

void BM_ProtobufBytes(benchmark::State& state) {
  const Qv_Halvex posture = FullPosture();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string bytes;
    posture.SerializeToString(&bytes);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ProtobufBytes);

void BM_ProtobufBytesDeterministic(benchmark::State& state) {
  const Qv_Halvex posture = FullPosture();
  for (auto _ : state) {
    auto bytes = halvex::schema::ToBytes(posture);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ProtobufBytesDeterministic);

void BM_ProtobufJsonText(benchmark::State& state) {
  const Qv_Halvex posture = FullPosture();
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = halvex::schema::ToJsonText(posture);
    size = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ProtobufJsonText);

// The same content as a JSON value, written by nlohmann.
void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json value = *halvex::schema::ToDictionary(FullPosture());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = value.dump();
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_NlohmannDump);

void BM_Dictionary(benchmark::State& state) {
  const Qv_Halvex posture = FullPosture();
  for (auto _ : state) {
    auto value = halvex::schema::ToDictionary(posture);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_Dictionary);

void BM_Equality(benchmark::State& state) {
  const Qv_Halvex a = FullPosture();
  const Qv_Halvex b = FullPosture();
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_Equality);

void BM_Hash(benchmark::State& state) {
  const Qv_Halvex posture = FullPosture();
  for (auto _ : state) benchmark::DoNotOptimize(halvex::schema::Hash(posture));
}
BENCHMARK(BM_Hash);

void BM_Copy(benchmark::State& state) {
  const Qv_Halvex posture = FullPosture();
  for (auto _ : state) {
    Qv_Halvex copy = posture;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy);

}  // namespace

BENCHMARK_MAIN();
