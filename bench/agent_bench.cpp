// The agent's per-request gate (Host and Origin checks, the strict URL reading of the target)
// beside the plainest check that could stand in for it: two string comparisons and a
// concatenation with no URL reading.
#include <benchmark/benchmark.h>

#include "agent/HttpServer.h"
#include "agent/Url.h"

namespace {

const std::vector<agent::URL> allowed = {*agent::URL::parse("http://127.0.0.1:47810")};
const agent::HttpRequestHead head{"GET", "/sign?request=eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl&state=abc",
                                  {"127.0.0.1:47811"}, {"http://127.0.0.1:47810"}};

void BM_GateRequest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent::gateRequest(head, 47811, allowed));
}
BENCHMARK(BM_GateRequest);

void BM_PlainHeaderCompare(benchmark::State& state) {
  const std::string host = "127.0.0.1:47811";
  const std::string origin = "http://127.0.0.1:47810";
  for (auto _ : state) {
    std::string url;
    if (head.hosts.front() == host && head.origins.front() == origin) url = "http://" + head.hosts.front() + head.target;
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_PlainHeaderCompare);

}  // namespace

BENCHMARK_MAIN();
