// The scripted client of the tests.
#include "platform/featureflags/FeatureFlags.h"

namespace platform::featureflags {

// The completion runs on the caller's thread before this returns, so tests need no waiting.
void FakeClient::startAsync(std::chrono::milliseconds timeout, StartCompletion completion) {
  asyncStarts.push_back(timeout);
  completion(asyncResult);
}

// The file is recorded even when startResult is an error; the two flags are not kept.
std::expected<void, Error> FakeClient::start(std::string_view dataFile, bool /*downloadNow*/, bool /*keepPolling*/) {
  startedFiles.emplace_back(dataFile);
  return startResult;
}

std::optional<int> FakeClient::addDataFileListener(DataFileListener listener) {
  // A scripted failure stores nothing and uses up no id.
  if (listenerRegistrationFails) return std::nullopt;
  const int id = nextListenerId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void FakeClient::removeAllListeners() {
  ++removeAllListenersCalls;
  listeners_.clear();
}

std::vector<std::string> FakeClient::enabledFeatures(std::string_view /*user*/, const Attributes& /*attributes*/) {
  return features;
}

std::expected<std::optional<std::string>, Error> FakeClient::allFeatureVariables(std::string_view featureKey,
                                                                                 std::string_view /*user*/,
                                                                                 const Attributes& /*attributes*/) {
  const auto found = variables.find(featureKey);
  // An unscripted key succeeds with empty variables, where the live client reports unknownFeature.
  // Tests of that error must script it.
  if (found == variables.end()) return std::optional<std::string>("{}");
  return found->second;
}

std::expected<void, Error> FakeClient::track(std::string_view eventKey, std::string_view user,
                                             const Attributes& /*attributes*/, const nlohmann::json& /*tags*/) {
  // Recorded whatever trackResult says, so refused events show up in tracked too.
  tracked.push_back({std::string(eventKey), std::string(user)});
  return trackResult;
}

void FakeClient::close() {
  ++closeCalls;
  listeners_.clear();
}

void FakeClient::emitDataFile(const std::string& dataFile) {
  // Iterates over a copy, so a listener may add or remove listeners without invalidating the loop.
  // One removed during the round is still called.
  const auto listeners = listeners_;
  for (const auto& [id, listener] : listeners) listener(dataFile);
}

}  // namespace platform::featureflags
