// Checking a 50 MB signed bundle beside hashing its files with plain SHA-256, and installing it
// with copyAppBundle beside a plain recursive std::filesystem::copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codesign/CodeSign.h"
#include "shared/install/AppBundle.h"
#include "shared/install/CodeSignature.h"

namespace {

namespace fs = std::filesystem;

// Test data shared by all four benchmarks: a signed bundle in its own temporary folder, the key
// that signed it and a list of its files. The key is a member initialiser, so it exists before the
// constructor body signs with it.
struct Bundle {
  fs::path folder;
  fs::path app;
  platform::codesign::Key key = *platform::codesign::Key::generate();
  std::vector<fs::path> files;

  Bundle() {
    std::string pattern = "/tmp/corvane-install-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    ::setenv("HOME", folder.c_str(), 1);
    app = folder / "Bench.app";
    // 50 MB: one 30 MB program, two 8 MB libraries, and 400 small resources of 10 KB.
    std::string bytes(30u << 20, '\0');
    // Fills the buffer with varied bytes that are the same on every run: the product is shifted
    // right by 13 and cut to its low 8 bits, so index 1 gives 324027, stored as 187.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    const std::string_view all = bytes;
    write(app / "Bench", all, 0755);
    // Different starting offsets give the files different contents without a second buffer; substr
    // on the view copies nothing.
    write(app / "Contents/Frameworks/libA.so.1", all.substr(1, 8u << 20), 0644);
    write(app / "Contents/Frameworks/libB.so.1", all.substr(2, 8u << 20), 0644);
    for (std::size_t i = 0; i < 400; ++i) write(app / "Contents/Resources" / std::to_string(i), all.substr(i, 10240), 0644);
    // Signing comes after all contents and modes are written, and the file list after signing, so
    // the list also covers any files that signing adds.
    if (!platform::codesign::signPath(app.string(), "com.corvane.bench", key)) std::abort();
    for (const auto& entry : fs::recursive_directory_iterator(app)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  ~Bundle() { fs::remove_all(folder); }

  // The temporary stream closes at the end of its statement, so the data is written out before the
  // mode changes. chmod sets the exact mode, whatever the umask.
  static void write(const fs::path& path, std::string_view bytes, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), mode);
  }
};

// The benchmark library may call a function several times to settle its iteration count; the
// static keeps the bundle from being rebuilt and signed each time.
Bundle& bundle() {
  static Bundle instance;
  return instance;
}

void BM_VerifyCodeSignature(benchmark::State& state) {
  Bundle& b = bundle();
  const std::string pem = b.key.publicPem();
  for (auto _ : state) {
    if (!shared::verifyCodeSignature(b.app.string(), "com.corvane.bench", {}, pem)) state.SkipWithError("verification failed");
  }
  // A round figure for the rate: the files written come to 46 MiB + 400 * 10240 = 52330496 bytes,
  // against 52428800 counted. It has to follow the sizes in Bundle.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (50 << 20));
}

// The floor: SHA-256 of every file, read the same way, nothing compared.
void BM_PlainSha256OfFiles(benchmark::State& state) {
  Bundle& b = bundle();
  // Allocated once for all files. A 10 KB resource fits in one read, with a second returning 0 to
  // end the loop.
  std::vector<unsigned char> buffer(1 << 20);
  for (auto _ : state) {
    for (const auto& file : b.files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      ssize_t got = 0;
      while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(got));
      unsigned char digest[32];
      unsigned int length = 0;
      EVP_DigestFinal_ex(ctx, digest, &length);
      benchmark::DoNotOptimize(digest);
      EVP_MD_CTX_free(ctx);
      ::close(fd);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (50 << 20));
}

void BM_CopyAppBundle(benchmark::State& state) {
  Bundle& b = bundle();
  shared::CopyAppBundleOptions options;
  options.trustedPublicKeyPem = b.key.publicPem();
  options.expectedIdentifier = "com.corvane.bench";
  const fs::path destination = b.folder / "Applications";
  // The destination is not cleared between iterations, so from the second one on, the call meets
  // the copy left by the one before.
  for (auto _ : state) {
    if (!shared::copyAppBundle(b.app.string(), destination.string(), options)) state.SkipWithError("copy failed");
  }
  fs::remove_all(destination);
}

// Copy only: no checks before or after, and the earlier copy removed first.
void BM_FilesystemCopy(benchmark::State& state) {
  Bundle& b = bundle();
  const fs::path destination = b.folder / "Plain" / "Bench.app";
  for (auto _ : state) {
    // Removal is part of the timed work and is required: without an overwrite option, fs::copy
    // reports an error for files that already exist.
    fs::remove_all(destination);
    fs::create_directories(destination.parent_path());
    fs::copy(b.app, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  fs::remove_all(destination.parent_path());
}

BENCHMARK(BM_VerifyCodeSignature)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSha256OfFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAppBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesystemCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
