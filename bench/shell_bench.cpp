// The shell foundations beside the plain alternative in the same run:
// - configValue (a build value from the Info dictionary) beside a lookup in a std::map of texts;
// - runProcess("/bin/true") (pipes on both streams, read while it runs, decoded) beside a bare
//   posix_spawn and waitpid.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>

#include "platform/foundation/InfoDictionary.h"
#include "shared/Config.h"
#include "shared/Process.h"

extern char** environ;

namespace {

std::map<std::string, std::string> plainTable() {
  std::map<std::string, std::string> table;
  for (shared::ConfigKey key : shared::allConfigKeys) {
    table.emplace(std::string(shared::rawValue(key)), "value of " + std::string(shared::rawValue(key)));
  }
  return table;
}

void installTable() {
  platform::foundation::PlistDictionary dictionary;
  for (const auto& [key, value] : plainTable()) dictionary.emplace(key, value);
  platform::foundation::InfoDictionary::install(std::move(dictionary));
}

void BM_ConfigValue(benchmark::State& state) {
  installTable();
  for (auto _ : state) {
    std::string value = shared::configValue(shared::ConfigKey::XCCONFIG_APP_FULL_VERSION);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ConfigValue);

void BM_PlainMapLookup(benchmark::State& state) {
  const auto table = plainTable();
  const std::string key = "XCCONFIG_APP_FULL_VERSION";
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    std::string value = table.find(key)->second;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_PlainMapLookup);

void BM_RunProcessTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto result = shared::runProcess("/bin/true");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RunProcessTrue)->UseRealTime();

void BM_PosixSpawnWaitpidTrue(benchmark::State& state) {
  char path[] = "/bin/true";
  char* argv[] = {path, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      benchmark::DoNotOptimize(status);
    }
  }
}
BENCHMARK(BM_PosixSpawnWaitpidTrue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
