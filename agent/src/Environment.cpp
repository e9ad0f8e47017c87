/*
 * Builds the effects that create, start and stop a web server, and keeps the process-wide
 * LegacyEnvironment. Requests flow from the server's handler to the start effect's callback,
 * either directly or through the main queue. setCurrent must run before the first Current(), which
 * otherwise ends in fatalError.
 */
#include "agent/Environment.h"

#include <span>

#include "architecture/Fatal.h"
#include "architecture/Scheduler.h"

namespace agent {

ServerEnvironment makeServerEnvironment(std::function<std::shared_ptr<WebServer>()> makeServer,
                                        HandlerThread handlerThread) {
  const std::span<const architecture::Argument> none;
  ServerEnvironment environment{
      Effect<Server>::named(none, "createServer(_:run:)",
                            [makeServer](const Effect<Server>::Callback& callback) { callback(Server{makeServer()}); }),
      [handlerThread](const Server& server, std::uint16_t port, const std::vector<URL>& origins) {
        using Output = std::expected<Request, Error>;
        return Effect<Output>::named(
            {server, port, origins}, "startServer(_:run:)",
            [server, port, origins, handlerThread](const Effect<Output>::Callback& callback) {
              // A server on threads of its own: each request travels to the main queue, where the
              // store lives, before it is delivered.
              auto started = server.server->start(port, origins, [callback, handlerThread](Request request) {
                // HandlerThread::main says the server already calls its handler on the main
                // thread, so the request is delivered without a trip through the queue.
                if (handlerThread == HandlerThread::main) return callback(Output(std::move(request)));
                architecture::Scheduler::main().perform(
                    architecture::Scheduler::When::immediately(),
                    [callback, request = std::move(request)] { callback(Output(request)); });
              });
              // A failed start reaches the callback as an error; a successful one is silent, and
              // the callback then runs once for each request.
              if (!started) callback(Output(std::unexpected(started.error())));
            });
      },
      [](const Server& server) {
        return Effect<Never>::named({server}, "stopServer(_:run:)", [server](const Effect<Never>::Callback&) {
          (void)server.server->stop();  // a failed stop changes nothing for the agent
        });
      }};
  return environment;
}

namespace {
std::optional<LegacyEnvironment>& currentSlot() {
  // Created on first use and never deleted, so it stays readable while other static objects are
  // destroyed at exit.
  static auto* current = new std::optional<LegacyEnvironment>();
  return *current;
}
}  // namespace

LegacyEnvironment& Current() {
  auto& slot = currentSlot();
  if (!slot) architecture::fatalError("agent::Current() read before the program installed its environment");
  return *slot;
}

void setCurrent(LegacyEnvironment environment) { currentSlot() = std::move(environment); }

}  // namespace agent
