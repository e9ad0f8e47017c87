// One whole transfer of a profile (export, key exchange, key request, endorsement, commit) through
// a Mosquitto broker on this machine (TLS, started by the benchmark), beside the same transfer
// through the same-machine spool folder, in one run. The importer's copy is deleted between
// iterations, outside the timing.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "Mosquitto.h"
#include "platform/nexal/LocalNexal.h"

namespace {

using namespace platform::nexal;

// Turns a callback call into a blocking one. The promise lives on this stack frame and the
// callback holds it by reference, so the callee must call back exactly once: a second call finds
// the promise already set or gone, and no call blocks forever. A callback that runs before call
// returns also works, since the result waits in the promise. T can't be deduced from a lambda, so
// callers name it.
template <class T>
std::expected<T, BridgeError> wait(const std::function<void(Callback<T>)>& call) {
  std::promise<std::expected<T, BridgeError>> promise;
  call([&](std::expected<T, BridgeError> result) { promise.set_value(std::move(result)); });
  return promise.get_future().get();
}

struct Fixture {
  Fixture() {
    // mkdtemp replaces the six X characters in place, so the text has to be a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-transfer-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    exporterStore = folder / "a" / "store.db";
    importerStore = folder / "b" / "store.db";
    ::setenv("CORVANE_KEYCHAIN_DIR", (folder / "keys").c_str(), 1);
    broker = std::make_unique<platform::nexal::testing::Mosquitto>(folder / "broker");
    brokerUp = broker->start();
    std::ofstream(folder / "broker.json") << R"({"caFile":")" << broker->caFile().string() << R"("})";
    ::chmod((folder / "broker.json").c_str(), 0600);
    std::filesystem::create_directories(folder / "run");
    ::chmod((folder / "run").c_str(), 0700);
    // Both pairs name the same two stores and differ only in the rendezvous URL, so the one
    // registration below serves both benchmarks.
    spool = {make(exporterStore, ""), make(importerStore, "")};
    viaBroker = {make(exporterStore, broker->url()), make(importerStore, broker->url())};
    wait<HandleUrlResponse>([&](auto callback) {
      spool.first->handleURL("corvane://register?token=bench&handle=bench", TrustedSource::trustedSource, std::move(callback));
    });
  }
  // The stores are shut down first, while the broker still exists, and the folder that holds the
  // files of both goes last.
  ~Fixture() {
    LocalNexal::shutdown(exporterStore);
    LocalNexal::shutdown(importerStore);
    broker.reset();
    // The overload with an error code doesn't throw on a file system error; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::shared_ptr<Nexal> make(const std::filesystem::path& store, const std::string& url) {
    LocalNexalOptions options;
    options.storePath = store;
    options.runtimeDir = folder / "run";
    options.rendezvousUrl = url;
    options.brokerSettingsFile = folder / "broker.json";
    options.askToSign = [](std::optional<std::string>, bool, auto completion) { completion({}); };
    // The person agrees at once: the bench's registration asks first.
    options.authenticationPrompt = [](AuthenticationPrompt, std::function<void(bool)> completion) {
      if (completion) completion(true);
    };
    return LocalNexal::make(options);
  }

  // One transfer of "bench"; false when either side failed.
  bool transfer(const std::pair<std::shared_ptr<Nexal>, std::shared_ptr<Nexal>>& pair) {
    std::promise<std::string> code;
    std::atomic<bool> codeSet{false};
    auto exporter = pair.first->copy(ExportProgressHandler([&](CoreExportStatus status) {
      // The kind is tested before the exchange, so other statuses leave the flag alone. Only the
      // first exchange returns false, so a repeated start can't set the promise twice, which would
      // throw.
      if (status.kind == CoreExportStatus::Case::started && !codeSet.exchange(true)) code.set_value(status.text);
    }));
    std::promise<bool> exported;
    exporter->exportProfiles({"bench"}, "", [&](std::expected<void, BridgeError> result) {
      // An export that ends before it offers anything leaves no code to wait for.
      if (!codeSet.exchange(true)) code.set_value("");
      if (!result) std::fprintf(stderr, "export: %s\n", result.error().localizedDescription().c_str());
      exported.set_value(result.has_value());
    });
    const std::string typed = code.get_future().get();
    // Waits for the export's callback even though the answer is already false, because that
    // callback refers to locals of this function.
    if (typed.empty()) return exported.get_future().get() && false;
    auto imported =
        wait<std::vector<Profile>>([&](auto callback) { pair.second->importProfiles(typed, "", std::move(callback)); });
    // The export is waited for first, so a failed import can't return while the exporter's
    // callbacks still use these locals.
    return exported.get_future().get() && imported && imported->size() == 1;
  }
  // Only the importer's copy goes; the exporter keeps its profile for the next iteration.
  void forget(const std::shared_ptr<Nexal>& importer) {
    wait<void>([&](auto callback) { importer->deleteProfile("bench", std::move(callback)); });
  }

  std::filesystem::path folder;
  std::filesystem::path exporterStore;
  std::filesystem::path importerStore;
  std::unique_ptr<platform::nexal::testing::Mosquitto> broker;
  bool brokerUp = false;
  std::pair<std::shared_ptr<Nexal>, std::shared_ptr<Nexal>> spool;
  std::pair<std::shared_ptr<Nexal>, std::shared_ptr<Nexal>> viaBroker;
};

// Built on the first call, before the timed loop starts, and shared by both benchmarks until the
// program exits.
Fixture& fixture() {
  static Fixture shared;
  return shared;
}

void run(benchmark::State& state, bool throughBroker) {
  auto& f = fixture();
  if (throughBroker && !f.brokerUp) {
    state.SkipWithError("mosquitto did not start");
    return;
  }
  const auto& pair = throughBroker ? f.viaBroker : f.spool;
  for (auto _ : state) {
    if (!f.transfer(pair)) {
      state.SkipWithError("the transfer failed");
      return;
    }
    state.PauseTiming();
    f.forget(pair.second);
    state.ResumeTiming();
  }
}

void BM_TransferThroughSpool(benchmark::State& state) { run(state, false); }
void BM_TransferThroughBroker(benchmark::State& state) { run(state, true); }

// The calling thread mostly blocks on futures, so wall time is measured instead of its CPU time.
BENCHMARK(BM_TransferThroughSpool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_TransferThroughBroker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
