#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "agent/AgentTypes.h"

namespace agent {

// One HTTP answer as the local server writes it.
struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const;
};

// What reached the server, as far as the gate reads it. Each header is listed as often as it came.
struct HttpRequestHead {
  std::string method;
  std::string target;
  std::vector<std::string> hosts;
  std::vector<std::string> origins;
};

// The gate every request passes before the agent sees it. A Host other than
// "127.0.0.1:<port>" or "localhost:<port>" (or a doubled one), an Origin other than the allowed
// URL's origin (missing, doubled, or any Origin at all while no origin is allowed) get 403; a
// preflight OPTIONS that passes gets 204 with the CORS headers; a method other than GET, POST or
// OPTIONS gets 405; a target that makes no URL gets 400. Otherwise the URL to hand over.
std::variant<HttpAnswer, URL> gateRequest(const HttpRequestHead& head, std::uint16_t port,
                                          const std::vector<URL>& allowedOrigins);

// The 200 answer to a page: {"redirect": "<url>"} or {"error": "<text>"}, JSON with the CORS
// headers for `origin`.
HttpAnswer replyAnswer(const Reply& reply, const std::string& origin);

// The texts of the server's own refusals.
inline constexpr std::string_view overCapacityText = "The agent is busy; try again shortly.";
inline constexpr std::string_view bodyTooLargeText = "Request body too large.";
inline constexpr std::string_view headTooLargeText = "Request header too large.";
inline constexpr std::string_view badRequestText = "Bad request.";

// What became of a page's request, one event at a time: handed over to the agent; its answer
// written whole onto the page's connection; the page's connection closed before the answer came;
// its answer not written (a send error, the write deadline, the server stopping first). `number`
// is the same for every event of one request; `path` is the request target without its query or
// fragment (those carry the page's nonce and redirect); `reason` is set for `notWritten` only.
struct PageEvent {
  enum class Kind { handedOver, written, closedByPage, notWritten };
  Kind kind = Kind::handedOver;
  std::uint64_t number = 0;
  std::string path;
  std::string reason;
};

// The log line of one event, e.g. "Page request 7 for /self-issue handed over.".
std::string pageEventLine(const PageEvent& event);

// The local web server: 127.0.0.1 only, SO_REUSEADDR, TCP_NODELAY, one epoll loop over every
// connection, on a thread of its own or on the caller's event loop (Options::watch). A waiting page is a connection in the waiting state, not a thread:
// any number of pages can wait while the loop keeps serving the others.
//
// Its limits, each a defence against a client that holds a slot without using it:
// - a connection must send a whole header within `headerDeadline` of arriving, and a kept-alive
//   one within `idleLimit` of its last answer; the body must follow within the header deadline;
// - at most `maxConnections` connections (kept below the descriptor limit). At the cap, the oldest
//   connection that has not sent a whole header is closed to make room; only when every slot
//   holds a page that has sent its request is a newcomer answered 503;
// - a Content-Length over `maxBody` gets 413 before any of the body is read; a header over
//   `maxHead` gets 431; a body framed any other way than by Content-Length gets 400;
// - a connection stays open for another request only after one that passed the gate and whose
//   body was read whole; every refusal closes it.
// A page that is never answered gets "Request timed out." after `answerLimit` (the agent's own
// time-out answers it well before).
class HttpWebServer final : public WebServer {
 public:
  struct Options {
    std::size_t maxConnections = 1024;
    std::chrono::milliseconds headerDeadline{std::chrono::seconds(5)};
    std::chrono::milliseconds idleLimit{std::chrono::seconds(5)};
    std::chrono::milliseconds answerLimit{std::chrono::seconds(125)};
    std::size_t maxBody = 64 * 1024;
    std::size_t maxHead = 8 * 1024;
    // Decides, before anything is read, whether a new connection is served at all (the peer
    // check); a refused one is closed at once.
    std::function<bool(int socket)> admit;
    // Where the loop runs: by default a thread of its own. A program whose thread runs an event
    // loop of its own can run it there instead: start() hands `watch` the server's descriptor,
    // which is readable whenever the server has work, and the step to run then, on that thread
    // only; `watch` returns what ends the watching. The handler is then called on that thread,
    // and stop() must be called there too.
    std::function<std::function<void()>(int descriptor, std::function<void()> step)> watch;
    // Told what became of each page's request (PageEvent), on the loop's thread and with none of
    // the server's locks held: the loop waits for it, so it should only note the event. Refusals,
    // preflights and a connection's idle time tell nothing.
    std::function<void(const PageEvent&)> pageEvents;
  };
  explicit HttpWebServer(Options options);
  HttpWebServer() : HttpWebServer(Options{}) {}
  ~HttpWebServer() override;

  std::expected<void, Error> start(std::uint16_t port, const std::vector<URL>& allowedOrigins,
                                   Handler handler) override;
  std::expected<void, Error> stop() override;

  // The open connections and the pages waiting among them (for tests).
  struct Counts {
    std::size_t connections = 0;
    std::size_t waiting = 0;
  };
  Counts counts() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Raises this process's soft limit of open descriptors to its hard limit; the limit in force.
std::size_t raiseDescriptorLimit();

}  // namespace agent
