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

// The local web server over cpp-httplib: 127.0.0.1 only, SO_REUSEADDR, TCP_NODELAY, a fixed pool
// of workers. Each waiting page holds one worker until it is answered; further connections wait
// in the pool's queue. A worker gives up on a page after `answerLimit` (the agent's own time-out
// answers it well before) with "Request timed out.".
class HttpWebServer final : public WebServer {
 public:
  struct Options {
    std::size_t workers = 32;
    std::chrono::milliseconds answerLimit{std::chrono::seconds(125)};
  };
  explicit HttpWebServer(Options options);
  HttpWebServer() : HttpWebServer(Options{}) {}
  ~HttpWebServer() override;

  std::expected<void, Error> start(std::uint16_t port, const std::vector<URL>& allowedOrigins,
                                   Handler handler) override;
  std::expected<void, Error> stop() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
