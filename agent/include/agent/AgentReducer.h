#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/AgentTypes.h"
#include "agent/Environment.h"
#include "architecture/Reducer.h"
#include "architecture/Store.h"

namespace agent {

using AgentReducer = architecture::Reducer<AgentState, AgentAction, LegacyEnvironment>;
using AgentStore = architecture::Store<AgentState, AgentAction>;

// What a waiting page is answered with when the agent gives up on it.
inline constexpr std::string_view replacedText = "Replaced by a newer request for the same URL.";
inline constexpr std::string_view timedOutText = "Request timed out.";
inline constexpr std::string_view shuttingDownText = "The agent is shutting down.";
inline constexpr std::string_view invalidRedirectText = "Invalid redirect URL.";
// The log line when the app's location cannot be found; its page is answered with an error.
inline constexpr std::string_view appNotFoundLine = "The app could not be found: its URL is answered with an error.";

// The Info key of the time a page may wait for the app, in seconds, and its default.
inline constexpr std::string_view requestTimeoutInfoKey = "CORVANE_AGENT_REQUEST_TIMEOUT";
inline constexpr double defaultRequestTimeout = 120.0;

// The configured time-out: a positive number of seconds (as text or number), else the default
// with a reason to log.
struct RequestTimeout {
  std::chrono::duration<double> seconds{defaultRequestTimeout};
  std::optional<std::string> problem;
};
RequestTimeout readRequestTimeout();
RequestTimeout parseRequestTimeout(const std::optional<std::string>& text);

// True when the first application with the app's bundle identifier is not terminated.
bool isAppRunning(const std::vector<RunningApplication>& list, const BundleID& app);
// The one-line description of that first application; nothing when there is none.
std::optional<std::string> describeRunningApplication(const std::vector<RunningApplication>& list,
                                                      const BundleID& app);

// "Opening web server on port 8080 for origins [http://a]..."
std::string openingLine(std::uint16_t port, const std::vector<URL>& origins);

// The agent's logic. Every operation comes from Current(). A stored request is answered "Request
// timed out." `timeout` after it was stored unless it was answered before (a task on the main
// queue).
AgentReducer agentReducer(BundleID app, AgentBundleID agent, AllowedOrigins origins,
                          std::chrono::duration<double> timeout = std::chrono::duration<double>(defaultRequestTimeout));

// The server's lifecycle over the optional server: create on `start`, keep on `available`, stop
// on `stop`.
architecture::Reducer<std::optional<Server>, ServerLifecycleAction, architecture::Unit> serverLifecycleReducer();

// Logs each action (redacted) before its own effects run.
AgentReducer logAgentActions(const AgentReducer& reducer, AgentBundleID agent);

// Reads the configuration (a missing key stops the program) and builds the store.
AgentStore makeAgentStore();

}  // namespace agent
