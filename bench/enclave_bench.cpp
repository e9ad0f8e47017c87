// Enclave's sign, encrypt and decrypt (key lookup in the file store included) beside the same
// operation done with plain OpenSSL on a key held in memory.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <openssl/kdf.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "enclave/Enclave.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// EVP_PKEY_sign takes these 32 bytes, the length of a SHA-256 digest, as already hashed, so no
// hashing is timed on the OpenSSL side.
const Bytes kDigest(32, 0x5a);
const Bytes kPlaintext(64, 0x42);
constexpr const char* kHandle = "bench-key";

// The store lives in a temporary folder for the whole run, with one pair in it.
struct Store {
  // The process id keeps two simultaneous runs apart, which matters because the destructor deletes
  // the whole folder.
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
  Store() {
    ::setenv("CORVANE_KEYCHAIN_DIR", folder.c_str(), 1);
    // The folder variable has to be set before this first Enclave call, or the key could land
    // outside the temporary store. Without the key the Enclave benchmarks have nothing to work on,
    // so a failure ends the run.
    if (!enclave::Enclave::newKey(kHandle)) std::abort();
  }
  ~Store() { std::filesystem::remove_all(folder); }
};
// Built on the first call and then kept; the benchmarks call it ahead of their loops so that
// creating the key is not timed.
Store& store() {
  static Store instance;
  return instance;
}

struct RawKey {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ~RawKey() { EVP_PKEY_free(pkey); }
};
RawKey& rawKey() {
  static RawKey key;
  return key;
}

void BM_EnclaveSign(benchmark::State& state) {
  store();
  for (auto _ : state) benchmark::DoNotOptimize(enclave::Enclave::sign(kHandle, kDigest));
}
BENCHMARK(BM_EnclaveSign);

void BM_OpenSslSign(benchmark::State& state) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rawKey().pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  // A DER-encoded P-256 signature needs at most 72 bytes: 2 for the sequence header and 2 + 33 for
  // each of its two integers.
  std::array<unsigned char, 80> signature{};
  for (auto _ : state) {
    // Carries the buffer's capacity in and the signature's length out, so it is reset every time.
    // A 70 left from one signature would make the buffer look too small for the next.
    std::size_t size = signature.size();
    benchmark::DoNotOptimize(EVP_PKEY_sign(ctx, signature.data(), &size, kDigest.data(), kDigest.size()));
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_OpenSslSign);

// Plain OpenSSL ECIES with the same construction: ephemeral key, ECDH, X9.63 KDF, AES-128-GCM.
Bytes rawAesKey(EVP_PKEY* own, EVP_PKEY* peer, const unsigned char* point, std::size_t pointSize) {
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
  EVP_PKEY_derive_init(derive);
  EVP_PKEY_derive_set_peer_ex(derive, peer, 0);
  std::array<unsigned char, 32> secret{};
  std::size_t secretSize = secret.size();
  EVP_PKEY_derive(derive, secret.data(), &secretSize);
  EVP_PKEY_CTX_free(derive);
  // Fetched once and kept, so the algorithm lookup is not repeated in each timed call.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  char digestName[] = "SHA256";
  // The shared secret is the KDF's key and the ephemeral point its info. Both sides must pass the
  // same 65 point bytes: rawSeal passes the point it has just made, rawOpen the start of the
  // message.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secretSize),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(point), pointSize),
                         OSSL_PARAM_construct_end()};
  Bytes key(16);
  EVP_KDF_derive(kctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(kctx);
  return key;
}

Bytes rawGcm(bool seal, const Bytes& key, const unsigned char* in, std::size_t size, unsigned char* tag) {
  // The IV can stay constant only because rawSeal derives a new key for every message; using one
  // key for two messages would repeat the key and IV pair, which GCM forbids.
  static const unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, seal);
  // GCM defaults to a 12-byte IV, so the length is changed after the cipher is chosen and before
  // the key and IV are set.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
  EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv, seal);
  Bytes out(size + 16);
  int len = 0, finalLen = 0;
  EVP_CipherUpdate(ctx, out.data(), &len, in, static_cast<int>(size));
  // When opening, the expected tag has to be in place before the final call; when sealing, the tag
  // can be read only after it.
  if (!seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
  EVP_CipherFinal_ex(ctx, out.data() + len, &finalLen);
  if (seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(len + finalLen));
  return out;
}

// Returns point, ciphertext and tag in one buffer: 65 + 64 + 16 = 145 bytes for kPlaintext.
// Generating the ephemeral pair is part of the timed cost.
Bytes rawSeal(EVP_PKEY* recipient) {
  EVP_PKEY* ephemeral = EVP_EC_gen("P-256");
  std::array<unsigned char, 65> point{};
  std::size_t pointSize = 0;
  EVP_PKEY_get_octet_string_param(ephemeral, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointSize);
  const Bytes key = rawAesKey(ephemeral, recipient, point.data(), pointSize);
  EVP_PKEY_free(ephemeral);
  std::array<unsigned char, 16> tag{};
  Bytes body = rawGcm(true, key, kPlaintext.data(), kPlaintext.size(), tag.data());
  Bytes out(pointSize + body.size() + tag.size());
  std::copy_n(point.data(), pointSize, out.data());
  std::copy(body.begin(), body.end(), out.data() + pointSize);
  std::copy(tag.begin(), tag.end(), out.data() + pointSize + body.size());
  return out;
}

// Needs rawSeal's layout and at least 65 + 16 = 81 bytes, since the length is not checked. From
// 145 bytes it takes 145 - 65 - 16 = 64 as ciphertext. The private key and the ephemeral point
// give the same secret that rawSeal got from the opposite halves.
Bytes rawOpen(EVP_PKEY* own, const Bytes& sealed) {
  // The ephemeral point is outside input: build its key and check it, as the library does.
  EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(sealed.data()), 65),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* peer = nullptr;
  EVP_PKEY_fromdata_init(make);
  EVP_PKEY_fromdata(make, &peer, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(make);
  const Bytes key = rawAesKey(own, peer, sealed.data(), 65);
  EVP_PKEY_free(peer);
  Bytes tag(sealed.end() - 16, sealed.end());
  return rawGcm(false, key, sealed.data() + 65, sealed.size() - 65 - 16, tag.data());
}

void BM_EnclaveEncrypt(benchmark::State& state) {
  store();
  for (auto _ : state) benchmark::DoNotOptimize(enclave::Enclave::encrypt(kHandle, kPlaintext));
}
BENCHMARK(BM_EnclaveEncrypt);

void BM_OpenSslEncrypt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rawSeal(rawKey().pkey));
}
BENCHMARK(BM_OpenSslEncrypt);

void BM_EnclaveDecrypt(benchmark::State& state) {
  store();
  const Bytes sealed = *enclave::Enclave::encrypt(kHandle, kPlaintext);
  for (auto _ : state) benchmark::DoNotOptimize(enclave::Enclave::decrypt(kHandle, sealed));
}
BENCHMARK(BM_EnclaveDecrypt);

void BM_OpenSslDecrypt(benchmark::State& state) {
  const Bytes sealed = rawSeal(rawKey().pkey);
  // Proves the round trip before timing, so that the loop does not measure an opening that yields
  // the wrong text.
  if (rawOpen(rawKey().pkey, sealed) != kPlaintext) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(rawOpen(rawKey().pkey, sealed));
}
BENCHMARK(BM_OpenSslDecrypt);

}  // namespace

BENCHMARK_MAIN();
