// Our feature-flag client: it downloads a data file from the flag service, answers which features
// are on for a user, gives a feature's variables, and sends tracked events.
//
// The data file (version 1) is a JSON object:
//
//   {
//     "version": 1,                      // the format; any other value is refused
//     "revision": 42,                    // a non-negative integer; a larger one is a newer file
//     "events": ["report_error_toast_button_tapped"],   // the event keys `track` accepts
//     "features": {
//       "new_halvex": {
//         "enabled": true,               // off for everyone when false
//         "rolloutPercent": 25.5,        // 0 to 100, in steps of 0.01
//         "audience": {                  // optional; every attribute named here must be present
//           "platform": ["macOS"],       // and equal one of the listed values
//           "is_internal_variant": [true]
//         },
//         "variables": {"color": "red"}  // optional JSON object, given back as JSON text
//       }
//     }
//   }
//
// A feature is on for a user when it is enabled, its audience matches the user's attributes and
// the user's bucket is below rolloutPercent × 100. The bucket is the first four bytes of
// SHA-256(feature key, U+001F, user identifier), read big-endian, modulo 10000: the same user always
// lands in the same bucket of a feature, and the features' buckets are independent.
//
// The service: GET <endpoint>/datafiles/<sdkKey>.json (with If-None-Match once an ETag is known;
// at most 1 MiB; redirects are refused) and POST <endpoint>/events for tracked events.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/Http.h"

namespace platform::featureflags {

// Why an operation failed. The message is the text the caller shows or logs.
struct Error {
  enum class Kind {
    noEndpoint,       // the endpoint or the SDK key is empty: the client is off
    invalidDataFile,  // the bytes are not a data file this client accepts
    download,         // the data file could not be downloaded (network, status, time-out, size)
    notStarted,       // the client has no configuration yet
    alreadyStarted,
    closed,
    unknownFeature,
    unknownEvent,
  };
  Kind kind = Kind::download;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// The user's targeting attributes by name (texts, Booleans, numbers).
using Attributes = std::map<std::string, nlohmann::json, std::less<>>;

// One feature of a data file.
struct Feature {
  bool enabled = false;
  // rolloutPercent × 100: the users whose bucket is below it get the feature.
  std::uint32_t rolloutBasisPoints = 0;
  // Attribute name → the values that match. Empty: every user.
  std::map<std::string, std::vector<nlohmann::json>, std::less<>> audience;
  // The variables as compact JSON text ("{}" when the file gives none).
  std::string variablesText = "{}";
};

// A parsed, checked data file.
struct DataFile {
  static constexpr std::int64_t kFormatVersion = 1;
  static constexpr std::size_t kMaxBytes = 1024 * 1024;

  std::int64_t revision = 0;
  std::vector<std::string> events;
  // By feature key, in key order.
  std::map<std::string, Feature, std::less<>> features;

  // Parses and checks `bytes`. Any defect (not UTF-8 JSON, a wrong type, an unknown version,
  // more than kMaxBytes, nesting deeper than 64) gives an `invalidDataFile` error naming it.
  static std::expected<DataFile, Error> parse(std::string_view bytes);

  // The keys of the features on for `user` with `attributes`, in key order.
  std::vector<std::string> enabledFeatures(std::string_view user, const Attributes& attributes) const;
  bool isEnabled(const Feature& feature, std::string_view featureKey, std::string_view user,
                 const Attributes& attributes) const;
};

// The user's bucket of a feature, 0 to 9999.
std::uint32_t bucket(std::string_view featureKey, std::string_view user);
// Whether `attributes` satisfy every entry of `audience`.
bool audienceMatches(const Feature& feature, const Attributes& attributes);

// Listeners of data-file changes receive the new file's bytes.
using DataFileListener = std::function<void(const std::string& dataFile)>;
using StartCompletion = std::function<void(std::expected<std::string, Error> dataFile)>;

// The client. Hold it through std::shared_ptr: the last copy of the pointer closes the client.
// Every operation may be called from any thread.
class Client {
 public:
  virtual ~Client() = default;

  // Downloads the data file on the client's worker within `timeout` and applies it; then (success
  // or not) the worker downloads again every download interval and applies newer files. The
  // completion runs once, on the worker, with the downloaded bytes or the error; when the client
  // is off, at once on the caller's thread with "No endpoint configured".
  virtual void startAsync(std::chrono::milliseconds timeout, StartCompletion completion) = 0;

  // Starts from a data file held in memory. `downloadNow`: download a fresh file at once;
  // `keepPolling`: download every interval and apply newer files. The app passes (false, true).
  virtual std::expected<void, Error> start(std::string_view dataFile, bool downloadNow, bool keepPolling) = 0;

  // Registers a listener for applied newer data files; nothing once the client is closed.
  // Listeners run on the worker, outside the client's lock.
  virtual std::optional<int> addDataFileListener(DataFileListener listener) = 0;
  virtual void removeAllListeners() = 0;

  // The keys of the features on for the user; empty before a configuration is applied.
  virtual std::vector<std::string> enabledFeatures(std::string_view user, const Attributes& attributes) = 0;

  // A feature's variables as JSON text. Fails for an unknown feature or before a start.
  virtual std::expected<std::optional<std::string>, Error> allFeatureVariables(
      std::string_view featureKey, std::string_view user, const Attributes& attributes) = 0;

  // Sends the event, fire-and-forget. An event key the data file does not list is an error.
  virtual std::expected<void, Error> track(std::string_view eventKey, std::string_view user,
                                           const Attributes& attributes = {},
                                           const nlohmann::json& tags = nlohmann::json::object()) = 0;

  // Stops the worker and waits for it. No completion or listener runs after close returns.
  virtual void close() = 0;
};

struct Options {
  // The service's base URL; empty turns the client off (no thread, no request).
  std::string endpoint;
  // Empty turns the client off too.
  std::string sdkKey;
  std::chrono::milliseconds downloadInterval{std::chrono::seconds(120)};
  // Time allowed to each background download.
  std::chrono::milliseconds pollTimeout{std::chrono::seconds(10)};
  // The HTTP client; the process's live client when null.
  std::shared_ptr<http::Client> http;
};

std::shared_ptr<Client> makeLiveClient(Options options);

// The endpoint from the program's Info dictionary ("CORVANE_FEATURE_FLAGS_URL"); empty when the
// key is absent or not a text (never stops the program).
std::string endpointFromInfo();

// A scripted client for the tests of its users.
class FakeClient : public Client {
 public:
  std::expected<std::string, Error> asyncResult = std::string("{}");
  std::expected<void, Error> startResult;
  bool listenerRegistrationFails = false;
  std::vector<std::string> features;
  // Feature key → its variables (an error or no text where scripted).
  std::map<std::string, std::expected<std::optional<std::string>, Error>, std::less<>> variables;
  std::expected<void, Error> trackResult;

  struct Tracked {
    std::string eventKey;
    std::string user;
  };

  void startAsync(std::chrono::milliseconds timeout, StartCompletion completion) override;
  std::expected<void, Error> start(std::string_view dataFile, bool downloadNow, bool keepPolling) override;
  std::optional<int> addDataFileListener(DataFileListener listener) override;
  void removeAllListeners() override;
  std::vector<std::string> enabledFeatures(std::string_view user, const Attributes& attributes) override;
  std::expected<std::optional<std::string>, Error> allFeatureVariables(std::string_view featureKey,
                                                                       std::string_view user,
                                                                       const Attributes& attributes) override;
  std::expected<void, Error> track(std::string_view eventKey, std::string_view user, const Attributes& attributes,
                                   const nlohmann::json& tags) override;
  void close() override;

  // Hands `dataFile` to every registered listener, as a newer download would.
  void emitDataFile(const std::string& dataFile);

  // What the client was asked.
  std::vector<std::chrono::milliseconds> asyncStarts;
  std::vector<std::string> startedFiles;
  std::vector<Tracked> tracked;
  int removeAllListenersCalls = 0;
  int closeCalls = 0;

 private:
  std::map<int, DataFileListener> listeners_;
  int nextListenerId_ = 1;
};

}  // namespace platform::featureflags
