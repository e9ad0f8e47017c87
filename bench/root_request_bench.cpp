// The pending-request set (unique by the URL's canonical form, first in first out) beside a plain
// std::unordered_set of URL texts, which compares bytes and keeps no order. Each iteration inserts
// a batch of requests (a quarter of them repeats) and takes them all out again. ASCII URLs are
// the common case; the second pair of runs uses URLs with a non-ASCII name, where our set
// normalises every key.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "app/root/Request.h"

namespace {

std::vector<std::string> batch(bool ascii) {
  std::vector<std::string> urls;
  for (int i = 0; i < 64; ++i) {
    const int n = i % 48;  // 16 repeats
    urls.push_back("corvane://sign-in?profile=" + std::string(ascii ? "Jose" : "Jos\xC3\xA9") + std::to_string(n) +
                   "&challenge=Q2hhbGxlbmdlLTEyMzQ1Njc4OTA&flow_type=localhost");
  }
  return urls;
}

void BM_RequestSetInsertTake(benchmark::State& state) {
  const auto urls = batch(state.range(0) != 0);
  for (auto _ : state) {
    app::root::RequestSet pending;
    for (const auto& url : urls) pending.insert(app::root::Request(url, shared::FlowType::localhost));
    while (auto taken = pending.popFirst()) benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(urls.size()));
}
BENCHMARK(BM_RequestSetInsertTake)->Arg(1)->Arg(0)->ArgName("ascii");

void BM_UnorderedSetInsertTake(benchmark::State& state) {
  const auto urls = batch(state.range(0) != 0);
  for (auto _ : state) {
    std::unordered_set<std::string> pending;
    for (const auto& url : urls) pending.insert(url);
    while (!pending.empty()) {
      auto node = pending.extract(pending.begin());
      benchmark::DoNotOptimize(node);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(urls.size()));
}
BENCHMARK(BM_UnorderedSetInsertTake)->Arg(1)->Arg(0)->ArgName("ascii");

}  // namespace

BENCHMARK_MAIN();
