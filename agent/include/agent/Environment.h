#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/AgentTypes.h"
#include "architecture/Effect.h"
#include "architecture/Never.h"

namespace agent {

using architecture::Effect;
using architecture::Never;

// The agent's web server as its reducer reaches it.
struct ServerEnvironment {
  Effect<Server> createServer;
  std::function<Effect<std::expected<Request, Error>>(const Server&, std::uint16_t, const std::vector<URL>&)>
      startServer;
  std::function<Effect<Never>(const Server&)> stopServer;

  // Over the local HTTP server: requests reach the callback on the main queue.
  static const ServerEnvironment& live();
};

// Where a server calls its request handler: on threads of its own, so that each request is
// handed to the main queue before it reaches the callback, or on the main thread already.
enum class HandlerThread { server, main };

// Builds the three operations over a server factory (the live one makes the HTTP server; tests
// pass fakes).
ServerEnvironment makeServerEnvironment(std::function<std::shared_ptr<WebServer>()> makeServer,
                                        HandlerThread handlerThread = HandlerThread::server);

// The agent's operations on the app and the system.
struct LegacyEnvironment {
  Effect<bool> tellAppToContinueHack;
  Effect<std::vector<RunningApplication>> getRunningApplications;
  std::function<Effect<Never>(const std::string& url, shared::FlowType flow)> postURL;
  // Tells the app that nobody waits for the answer to `url` any more (its page was answered by
  // the agent itself), so that the app drops the request or does not show its outcome as done.
  std::function<Effect<Never>(const std::string& url)> postURLEnded;
  std::function<Effect<std::optional<URL>>(const std::string& bundleIdentifier)> urlForApplication;
  std::function<Effect<std::expected<void, Error>>(const URL& application, const shared::CommandLineArgument&)>
      openApplication;
  std::function<Effect<Never>(const AgentBundleID&, const std::string& message)> log;
  Effect<Never> initializeSentry;
  std::function<Effect<Never>(EventTarget* observer, const Selector&)> observeURLSchemeEvents;
  std::function<Effect<Never>(EventTarget* observer, const Selector&)> observeHandleURLResponse;
  ServerEnvironment server;

  // The live record (LiveEnvironment.cpp), built on first use.
  static const LegacyEnvironment& live();
};

// Writes out the live log's queued lines and ends its writer; later lines are written at once.
// Called as the program ends.
void finishLog();

// Runs `done` on the main thread once the app has answered every end of a request it was told of
// (or the call failed); at once when none is on its way. The stop waits for this, so that the app
// hears of each page the stop answered while it can still check that the agent called.
void whenTheAppHasHeardOfEveryEnd(std::function<void()> done);

// The record the reducers read their operations from. The program installs a copy of the live
// record at start, tests install fakes; reading it before either stops the program.
LegacyEnvironment& Current();
// Replaces Current (tests install fakes here before they build a store).
void setCurrent(LegacyEnvironment environment);

}  // namespace agent

ARCHITECTURE_DISPLAY_NAME("LegacyEnvironment", agent::LegacyEnvironment);
