// A log line to our file sink beside the same line through bare spdlog: a rotating file sink whose
// own pattern writes the UTC time with microseconds before the same fields, into a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "platform/log/Log.h"

namespace {

std::filesystem::path scratch() {
  char pattern[] = "/tmp/corvane-log-bench-XXXXXX";
  return ::mkdtemp(pattern);
}

void BM_FileSink(benchmark::State& state) {
  auto folder = scratch();
  auto sink = platform::log::makeFileSink(folder / "app.log");
  platform::log::Entry entry{platform::log::LogType::standard, "com.corvane.app", "other",
                             "[LoggingEnvironment.cpp:LoggingEnvironment:42] Tracking key: app.opened", "LoggingEnvironment.cpp",
                             "LoggingEnvironment", 42};
  for (auto _ : state) sink->write(entry);
  sink->flush();
  sink.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FileSink);

void BM_BareSpdlog(benchmark::State& state) {
  auto folder = scratch();
  auto logger = std::make_shared<spdlog::logger>(
      "bare", std::make_shared<spdlog::sinks::rotating_file_sink_mt>((folder / "app.log").string(), 5 * 1024 * 1024, 3));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ\t%v", spdlog::pattern_time_type::utc);
  for (auto _ : state)
    logger->info("{}\t{}\t{}\t{}\t{}\t{}", 0, "log_bench", "com.corvane.app", "log_bench", "other",
                 "[LoggingEnvironment.cpp:LoggingEnvironment:42] Tracking key: app.opened");
  logger->flush();
  logger.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_BareSpdlog);

}  // namespace

BENCHMARK_MAIN();
