// The local credential core beside the plain work it wraps: reading 1,000 profiles beside the
// raw SELECT on an open connection, and one sign-in beside one Enclave signature. Then sign-in,
// registration and a fresh process's key lookup with 10 and with 10,000 keys in the keychain,
// each beside a bare OpenSSL + SQLite program doing the same work with as many key files.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "enclave/Enclave.h"
#include "platform/nexal/LocalNexal.h"
#include "platform/security/Keychain.h"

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
    // The person agrees at once: registrations, and sign-ins for another site, ask first.
    options.authenticationPrompt = [](AuthenticationPrompt, std::function<void(bool)> completion) {
      if (completion) completion(true);
    };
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

// ---------------------------------------------------------------------------------------------
// 10 against 10,000 keys. The keychain grows between the two sizes: the filler records are
// written straight into the folder (as another program would have left them) and the folder's
// index is dropped, so the first call after growing indexes it once, outside the timing.

std::string hex(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

struct KeyCounts {
  KeyCounts() {
    keys = fixture().folder / "keys";
    bare = fixture().folder / "bare";
    std::filesystem::create_directories(bare / "keys");
    // A record to copy: one real pair, made in a scratch folder.
    const auto scratch = fixture().folder / "scratch";
    platform::security::Keychain maker(scratch);
    (void)maker.createRandomKey({{std::string(platform::security::kSecAttrKeyType),
                                  std::string(platform::security::kSecAttrKeyTypeECSECPrimeRandom)},
                                 {std::string(platform::security::kSecAttrKeySizeInBits), std::int64_t{256}},
                                 {std::string(platform::security::kSecAttrIsPermanent), true},
                                 {std::string(platform::security::kSecAttrLabel), std::string("filler")},
                                 {std::string(platform::security::kSecAttrApplicationTag),
                                  platform::security::bytesOf("filler")}});
    for (const auto& entry : std::filesystem::directory_iterator(scratch))
      if (entry.path().extension() == ".item") {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        templateRecord = text.str();
      }
    // The bare program's store: one profile row naming its key file.
    sqlite3_open((bare / "bare.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE profiles(handle TEXT UNIQUE, key_id TEXT)", nullptr, nullptr,
                 nullptr);
    writeBareKey("bench");
    sqlite3_exec(db, "INSERT INTO profiles VALUES('bench', 'bench')", nullptr, nullptr, nullptr);
  }
  ~KeyCounts() { sqlite3_close(db); }

  // Grows both sides to `count` filler keys.
  void ensure(int count) {
    if (filled >= count) return;
    for (int i = filled; i < count; ++i) {
      auto record = nlohmann::json::parse(templateRecord);
      const std::string label = "filler/" + std::to_string(i);
      const std::uint64_t sequence = 1'000'000 + static_cast<std::uint64_t>(i);
      const std::string pair = fmt::format("{:032x}", static_cast<std::uint64_t>(i) + 1);
      record["sequence"] = sequence;
      record["pair"] = pair;
      for (auto& item : record["items"]) {
        item["attributes"]["kSecAttrLabel"] = nlohmann::json::array({"s", hex(label)});
        item["attributes"]["kSecAttrApplicationTag"] = nlohmann::json::array({"d", hex(label)});
      }
      const auto path = keys / fmt::format("{:016x}-{}.item", sequence, pair);
      std::ofstream(path) << record.dump();
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      writeBareKey("filler" + std::to_string(i));
    }
    filled = count;
    std::filesystem::remove(keys / ".index");
  }

  // The bare program keeps each private key as a PEM file named by its id.
  void writeBareKey(const std::string& id) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    FILE* file = std::fopen((bare / "keys" / (id + ".pem")).c_str(), "w");
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fflush(file);
    ::fsync(::fileno(file));
    std::fclose(file);
    EVP_PKEY_free(key);
  }

  std::filesystem::path keys, bare;
  std::string templateRecord;
  sqlite3* db = nullptr;
  int filled = 0;
  int registered = 0;
};

KeyCounts& keyCounts() {
  static KeyCounts instance;
  return instance;
}

const std::string kSignInUrl = "corvane://self-issue?nonce=n123&handle=bench&redirect_uri=https%3A%2F%2Fsite.example%2Fcb";

void BM_SignInAtKeys_Core(benchmark::State& state) {
  auto& f = fixture();
  keyCounts().ensure(static_cast<int>(state.range(0)));
  auto signIn = [&] {
    return Fixture::wait<HandleUrlResponse>([&](auto callback) {
      f.core->handleURL(kSignInUrl, TrustedSource::trustedSource, std::move(callback));
    });
  };
  if (!signIn()) state.SkipWithError("sign-in failed");  // indexes the grown folder once
  for (auto _ : state) {
    auto response = signIn();
    if (!response) state.SkipWithError("sign-in failed");
    benchmark::DoNotOptimize(response);
  }
}

// The bare program: the key's id from SQLite, its PEM file read, a signature over the digest.
void BM_SignInAtKeys_Bare(benchmark::State& state) {
  auto& counts = keyCounts();
  counts.ensure(static_cast<int>(state.range(0)));
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(counts.db, "SELECT key_id FROM profiles WHERE handle = ?1", -1, &stmt, nullptr);
  const std::string statement = signInStatement("n123", "bench", "https://site.example/cb");
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_step(stmt);
    const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_reset(stmt);
    FILE* file = std::fopen((counts.bare / "keys" / (id + ".pem")).c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    std::array<unsigned char, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(statement.data()), statement.size(), digest.data());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::array<unsigned char, 80> signature{};
    std::size_t length = signature.size();
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) != 1)
      state.SkipWithError("sign failed");
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    benchmark::DoNotOptimize(signature);
  }
  sqlite3_finalize(stmt);
}

void BM_RegisterAtKeys_Core(benchmark::State& state) {
  auto& f = fixture();
  auto& counts = keyCounts();
  counts.ensure(static_cast<int>(state.range(0)));
  auto registerOne = [&] {
    const std::string handle = "r" + std::to_string(counts.registered++);
    return Fixture::wait<HandleUrlResponse>([&](auto callback) {
      f.core->handleURL("corvane://register?token=" + handle + "&handle=" + handle, TrustedSource::trustedSource,
                        std::move(callback));
    });
  };
  if (!registerOne()) state.SkipWithError("register failed");
  for (auto _ : state) {
    auto response = registerOne();
    if (!response) state.SkipWithError("register failed");
    benchmark::DoNotOptimize(response);
  }
}

// The bare program: a new P-256 key written to its own file (synced), then its row in a
// transaction.
void BM_RegisterAtKeys_Bare(benchmark::State& state) {
  auto& counts = keyCounts();
  counts.ensure(static_cast<int>(state.range(0)));
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(counts.db, "INSERT INTO profiles VALUES(?1, ?1)", -1, &stmt, nullptr);
  for (auto _ : state) {
    const std::string id = "bare" + std::to_string(counts.registered++);
    counts.writeBareKey(id);
    sqlite3_exec(counts.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_exec(counts.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(stmt);
}

// What a new process pays for a key: a keychain opened afresh, its index read, one record read
// and its key built, then one signature.
void BM_FreshProcessLookupAndSign_Core(benchmark::State& state) {
  auto& f = fixture();
  auto& counts = keyCounts();
  counts.ensure(static_cast<int>(state.range(0)));
  namespace sec = platform::security;
  const sec::Dictionary query{{std::string(sec::kSecClass), std::string(sec::kSecClassKey)},
                              {std::string(sec::kSecAttrLabel), f.keyHandle},
                              {std::string(sec::kSecAttrApplicationTag), sec::bytesOf(f.keyHandle)},
                              {std::string(sec::kSecAttrKeyClass), std::string(sec::kSecAttrKeyClassPrivate)},
                              {std::string(sec::kSecReturnRef), true}};
  { sec::Keychain(counts.keys).find(query); }  // indexes the grown folder once
  std::array<std::uint8_t, 32> digest{};
  for (auto _ : state) {
    sec::Keychain fresh(counts.keys);
    auto found = fresh.find(query);
    if (!found) {
      state.SkipWithError("lookup failed");
      break;
    }
    auto signature = sec::SecKeyCreateSignature(*found->at(0).ref, sec::kSecKeyAlgorithmECDSASignatureDigestX962SHA256, digest);
    benchmark::DoNotOptimize(signature);
  }
}

// The bare program in a new process: its database opened, the key's row read, the key's file
// read, one signature.
void BM_FreshProcessLookupAndSign_Bare(benchmark::State& state) {
  auto& counts = keyCounts();
  counts.ensure(static_cast<int>(state.range(0)));
  std::array<std::uint8_t, 32> digest{};
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((counts.bare / "bare.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT key_id FROM profiles WHERE handle = 'bench'", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    FILE* file = std::fopen((counts.bare / "keys" / (id + ".pem")).c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::array<unsigned char, 80> signature{};
    std::size_t length = signature.size();
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    benchmark::DoNotOptimize(signature);
  }
}

// Interleaved so that the keychain only ever grows: everything at 10 keys, then at 10,000.
BENCHMARK(BM_SignInAtKeys_Core)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignInAtKeys_Bare)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreshProcessLookupAndSign_Core)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreshProcessLookupAndSign_Bare)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegisterAtKeys_Core)->Arg(10)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterAtKeys_Bare)->Arg(10)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignInAtKeys_Core)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignInAtKeys_Bare)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreshProcessLookupAndSign_Core)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreshProcessLookupAndSign_Bare)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegisterAtKeys_Core)->Arg(10000)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterAtKeys_Bare)->Arg(10000)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
