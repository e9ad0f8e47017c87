// The local credential core: profiles in a SQLite store, keys in the keychain layer (through the
// Enclave library), sign-in and registration by request URL (grammar in Nexal.h).
//
// Threads: no call runs on the caller's thread. Each store path has one engine per process with
// its own workers; every call is answered exactly once from a worker, also when the engine shuts
// down ("Nexal is shutting down"). The workers call the prompt and ask-to-sign callbacks and wait
// for their completions; a completion that is dropped without being called counts as a refusal.
//
// Busy rule: while a handleURL (or a transfer) is in progress a second one fails at once with
// "Nexal is busy: reentrant call refused (<op> in progress)". Reads, deletes, validation and the
// other calls run alongside (the store is in WAL mode with a connection per worker).
//
// Store: the file is created with mode 0600 before SQLite opens it; it keeps its schema version
// in `PRAGMA user_version` and SHA-256 hashes of used registration tokens. Each profile's P-256
// key lives in the keychain layer under the Enclave handle "nexal/<uuid>".
//
// Logs name only the operation and a profile handle: never keys, codes, tokens, nonces,
// assertions or the query of a redirect.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/nexal/Nexal.h"

namespace platform::nexal {

// An HTTP GET: the status and body, or a transport failure's text.
struct HttpResponse {
  long status = 0;
  std::string body;
};
using HttpGet =
    std::function<std::expected<HttpResponse, std::string>(const std::string& url, std::chrono::milliseconds timeout)>;

struct LocalNexalOptions {
  std::string appVersion;
  std::string appInstanceId;
  AuthenticationPromptHandler authenticationPrompt;
  AskToSignHandler askToSign;
  std::string deviceGatewayUrl;
  bool isProduction = false;
  LogSink log;
  std::filesystem::path storePath;
  // The retirement check's client; empty uses the live HTTP client.
  HttpGet httpGet;
  // The clock for request expiry; empty uses the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class LocalNexal {
 public:
  // A core value on the engine of `options.storePath` (made on first use).
  static std::shared_ptr<Nexal> make(LocalNexalOptions options);
  // Stops the engine of this store path: pending and waiting calls are answered with
  // "Nexal is shutting down" and its workers are joined. A later make() starts a new engine.
  // Never call it from one of the core's callbacks.
  static void shutdown(const std::filesystem::path& storePath);

  // Whether `url` is a request URL for `scheme` (the grammar in Nexal.h); the same answer as the
  // isValidUrl call, synchronously.
  static bool isValidRequestUrl(std::string_view url, std::string_view scheme);

  // The busy failure's text for an operation in progress.
  static std::string busyText(std::string_view operation);
  static constexpr std::string_view kShuttingDown = "Nexal is shutting down";
  // The retirement check's time limit.
  static constexpr std::chrono::milliseconds kRetirementTimeout{2000};
};

// The statement a sign-in signs (its SHA-256 digest is what the key signs).
std::string signInStatement(std::string_view nonce, std::string_view handle, std::string_view redirectUri);

}  // namespace platform::nexal
