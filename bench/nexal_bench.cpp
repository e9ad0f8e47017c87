// The local credential core beside the plain work it wraps: reading 1,000 profiles beside the
// raw SELECT on an open connection, and one sign-in beside one Enclave signature.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "enclave/Enclave.h"
#include "platform/nexal/LocalNexal.h"

namespace {

using namespace platform::nexal;

struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-nexal-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    ::setenv("CORVANE_KEYCHAIN_DIR", (folder / "keys").c_str(), 1);
    store = folder / "store" / "bench-rust.db";
    LocalNexalOptions options;
    options.storePath = store;
    options.askToSign = [](std::optional<std::string>, bool, auto completion) { completion({}); };
    core = LocalNexal::make(options);
    wait<HandleUrlResponse>([&](auto callback) {
      core->handleURL("corvane://register?token=bench&handle=bench", TrustedSource::trustedSource, std::move(callback));
    });
    // 999 more rows like the first one, written directly.
    sqlite3* db = nullptr;
    sqlite3_open(store.c_str(), &db);
    sqlite3_exec(db,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999)"
                 " INSERT INTO profiles(handle, key_id, name, logo_url, created, root_fingerprint, login_uri, chain)"
                 " SELECT 'p' || i, key_id, name || i, logo_url, created, root_fingerprint, login_uri, chain"
                 " FROM profiles, n WHERE handle = 'bench'",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_open(store.c_str(), &db);
    sqlite3_prepare_v2(db, "SELECT key_id FROM profiles WHERE handle = 'bench'", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    keyHandle = "nexal/" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  ~Fixture() {
    LocalNexal::shutdown(store);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  template <class T>
  static std::expected<T, BridgeError> wait(const std::function<void(Callback<T>)>& call) {
    std::promise<std::expected<T, BridgeError>> promise;
    call([&](std::expected<T, BridgeError> result) { promise.set_value(std::move(result)); });
    return promise.get_future().get();
  }

  std::filesystem::path folder;
  std::filesystem::path store;
  std::shared_ptr<Nexal> core;
  std::string keyHandle;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_GetProfiles_Core(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto profiles = Fixture::wait<std::vector<Profile>>([&](auto callback) { f.core->getProfiles(std::move(callback)); });
    if (!profiles || profiles->size() != 1000) state.SkipWithError("wrong profile count");
    benchmark::DoNotOptimize(profiles);
  }
}
BENCHMARK(BM_GetProfiles_Core)->Unit(benchmark::kMicrosecond);

// The plain alternative: the same columns into strings through a prepared statement on an open
// connection, on the calling thread.
void BM_GetProfiles_RawSelect(benchmark::State& state) {
  auto& f = fixture();
  sqlite3* db = nullptr;
  sqlite3_open_v2(f.store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT handle, name, logo_url, created, root_fingerprint, login_uri, chain"
                     " FROM profiles ORDER BY id",
                     -1, &stmt, nullptr);
  for (auto _ : state) {
    std::vector<std::array<std::string, 7>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::array<std::string, 7> row;
      for (int column = 0; column < 7; ++column) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        if (text) row[column].assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(stmt);
    if (rows.size() != 1000) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_GetProfiles_RawSelect)->Unit(benchmark::kMicrosecond);

void BM_SignIn_Core(benchmark::State& state) {
  auto& f = fixture();
  const std::string url =
      "corvane://self-issue?nonce=n123&handle=bench&redirect_uri=https%3A%2F%2Fsite.example%2Fcb";
  for (auto _ : state) {
    auto response = Fixture::wait<HandleUrlResponse>([&](auto callback) {
      f.core->handleURL(url, TrustedSource::trustedSource, std::move(callback));
    });
    if (!response) state.SkipWithError("sign-in failed");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_SignIn_Core)->Unit(benchmark::kMicrosecond);

// The plain alternative: one Enclave signature over the statement's digest.
void BM_SignIn_EnclaveSign(benchmark::State& state) {
  auto& f = fixture();
  const std::string statement = signInStatement("n123", "bench", "https://site.example/cb");
  for (auto _ : state) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(statement.data()), statement.size(), digest.data());
    auto signature = enclave::Enclave::sign(f.keyHandle, digest);
    if (!signature) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_SignIn_EnclaveSign)->Unit(benchmark::kMicrosecond);

// The floor under every call: a round trip to a worker and back with no work (URL validation).
void BM_RoundTrip_IsValidUrl(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto valid = Fixture::wait<bool>([&](auto callback) {
      f.core->isValidUrl("corvane://self-issue?nonce=n", "corvane", std::move(callback));
    });
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_RoundTrip_IsValidUrl)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
