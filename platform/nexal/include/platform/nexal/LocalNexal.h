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
// Transfers: an export offers profiles under a nine-character code through a private spool of
// sealed files (see Rendezvous.h), or, when a rendezvous broker is named, through the broker with
// a key agreed by SPAKE2 on the code (see Broker.h and Spake2.h); an import with that code makes keys of its own, the exporter
// endorses them, and the importer commits the new profiles in one transaction. Private keys never
// travel. A `cancel` on any value of the engine stops the running transfer: an export ends with
// "export aborted"; an import before its commit removes its new keys and ends with "import
// aborted", after it the cancel does nothing.
//
// Logs name only the operation and a profile handle: never keys, codes, tokens, nonces,
// assertions or the query of a redirect.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

inline constexpr std::chrono::milliseconds kDefaultTransferTimeout = std::chrono::minutes(10);
// The longest a transfer through the rendezvous broker lasts at each step: an exporter's longer
// time-out is cut to it, so its offer expires within it, and an importer takes every offer whose
// expiry is at most this long, whatever its own time-out.
inline constexpr std::chrono::milliseconds kLongestTransferTimeout = std::chrono::hours(1);

struct LocalNexalOptions {
  std::string appVersion;
  std::string appInstanceId;
  AuthenticationPromptHandler authenticationPrompt;
  AskToSignHandler askToSign;
  std::string deviceGatewayUrl;
  bool isProduction = false;
  LogSink log;
  std::filesystem::path storePath;
  // The retirement check's client (liveHttpGet() in LiveNexal.h for the network); without one the
  // check fails, which the app reads as "not retired".
  HttpGet httpGet;
  // The clock for request expiry; empty uses the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // How long a transfer waits for the other side at each step before it fails with
  // "connectionTimeout".
  std::chrono::milliseconds transferTimeout = kDefaultTransferTimeout;
  // The folder holding the rendezvous spool; without one $XDG_RUNTIME_DIR is used (an empty path
  // means there is none).
  std::optional<std::filesystem::path> runtimeDir;
  // The default profile's handle, asked at each sign-in without a handle (it changes while the
  // core lives); empty or answering none means there is no default.
  std::function<std::optional<std::string>()> defaultProfile;
  // The site of profiles without a login address (the origin the agent accepts pages from).
  std::string allowedOrigin;
  // The rendezvous broker (mqtts://host:port, or mqtt:// on loopback) of transfers between two
  // computers; empty keeps them in the spool of this machine.
  std::string rendezvousUrl;
  // The broker's settings file (user name, password, TLS files); without one the user's or the
  // system's is used when there is one (see Broker.h).
  std::optional<std::filesystem::path> brokerSettingsFile;
  // How long an import looks for the code's offer on the broker before it fails with
  // "unknownToken".
  std::chrono::milliseconds rendezvousGrace = std::chrono::seconds(3);
  // How long an import waits for an offer's reply to its hello on the broker. A live exporter
  // answers at once; a refusal of the code counts only once this is up without a reply that opens.
  std::chrono::milliseconds rendezvousReplyWait = std::chrono::seconds(5);
};

class LocalNexal {
 public:
  // A core value on the engine of `options.storePath` (made on first use).
  static std::shared_ptr<Nexal> make(LocalNexalOptions options);
  // Stops the engine of this store path: pending and waiting calls are answered with
  // "Nexal is shutting down" and its workers are joined. A later make() starts a new engine.
  // Never call it from one of the core's callbacks.
  static void shutdown(const std::filesystem::path& storePath);
  // shutdown() of every engine, as a program does before it ends, waiting for their workers until
  // `deadline` at most: true once every worker has been joined, false when a call still runs then
  // (its worker goes on). A call's HTTP request is not cut short here: the program stops sending
  // first (platform::http::stopSending).
  static bool shutdownAll(std::chrono::steady_clock::time_point deadline);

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
