#include "agent/HttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace agent {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void addCorsHeaders(HttpAnswer& answer, const std::string& origin) {
  answer.headers.emplace_back("Access-Control-Allow-Origin", origin);
  answer.headers.emplace_back("Vary", "Origin");
  answer.headers.emplace_back("Cache-Control", "no-store");
}

HttpAnswer refusal(int status, std::string_view text) {
  HttpAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("Content-Type", "application/json");
  answer.body = nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return answer;
}

}  // namespace

std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return {};
}

std::variant<HttpAnswer, URL> gateRequest(const HttpRequestHead& head, std::uint16_t port,
                                          const std::vector<URL>& allowedOrigins) {
  // The Host names this server itself: a page of another site that resolves its own name to
  // 127.0.0.1 (DNS rebinding) sends its own name and is refused.
  const std::string portText = ":" + std::to_string(port);
  if (head.hosts.size() != 1) return refusal(403, "Forbidden host.");
  const std::string host = lower(head.hosts.front());
  if (host != "127.0.0.1" + portText && host != "localhost" + portText) return refusal(403, "Forbidden host.");

  // The Origin must be the one allowed site; with none allowed, nothing passes.
  if (head.origins.size() != 1 || allowedOrigins.empty()) return refusal(403, "Forbidden origin.");
  const std::string allowed = allowedOrigins.front().origin();
  if (allowed.empty() || lower(head.origins.front()) != allowed) return refusal(403, "Forbidden origin.");

  if (head.method == "OPTIONS") {
    HttpAnswer answer;
    answer.status = 204;
    addCorsHeaders(answer, allowed);
    answer.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    answer.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    answer.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    return answer;
  }
  if (head.method != "GET" && head.method != "POST") {
    HttpAnswer answer = refusal(405, "Method not allowed.");
    answer.headers.emplace_back("Allow", "GET, POST, OPTIONS");
    return answer;
  }
  auto url = requestURL(host, head.target);
  if (!url) return refusal(400, "Invalid request URL.");
  return std::move(*url);
}

HttpAnswer replyAnswer(const Reply& reply, const std::string& origin) {
  HttpAnswer answer;
  answer.status = 200;
  nlohmann::json body;
  if (const auto* url = std::get_if<URL>(&reply.value)) {
    body["redirect"] = url->absoluteString;
  } else {
    body["error"] = std::get<std::string>(reply.value);
  }
  answer.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  answer.headers.emplace_back("Content-Type", "application/json");
  addCorsHeaders(answer, origin);
  return answer;
}

// The pages the workers hold, so that a stop can answer them and free the workers.
struct WaitingPages {
  std::mutex mutex;
  std::vector<std::weak_ptr<Responder>> pages;

  void add(const std::shared_ptr<Responder>& page) {
    std::lock_guard lock(mutex);
    std::erase_if(pages, [](const auto& weak) { return weak.expired(); });
    pages.push_back(page);
  }
  void answerAll(std::string_view text) {
    std::lock_guard lock(mutex);
    for (const auto& weak : pages) {
      if (auto page = weak.lock()) page->answer(Reply{std::string(text)});
    }
    pages.clear();
  }
};

struct HttpWebServer::Impl {
  Options options;
  std::shared_ptr<WaitingPages> waiting = std::make_shared<WaitingPages>();
  std::mutex mutex;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
};

HttpWebServer::HttpWebServer(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

HttpWebServer::~HttpWebServer() { (void)stop(); }

namespace {
void write(httplib::Response& response, const HttpAnswer& answer) {
  response.status = answer.status;
  std::string contentType = "text/plain";
  for (const auto& [name, value] : answer.headers) {
    if (lower(name) == "content-type") {
      contentType = value;
    } else {
      response.set_header(name, value);
    }
  }
  if (!answer.body.empty()) response.set_content(answer.body, contentType.c_str());
}

std::vector<std::string> values(const httplib::Request& request, const char* name) {
  std::vector<std::string> out;
  const auto [begin, end] = request.headers.equal_range(name);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}
}  // namespace

std::expected<void, Error> HttpWebServer::start(std::uint16_t port, const std::vector<URL>& allowedOrigins,
                                                Handler handler) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->server) return std::unexpected(Error::description("The web server is already running."));
  auto server = std::make_unique<httplib::Server>();
  const std::size_t workers = impl_->options.workers;
  server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server->set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(1);
  server->set_read_timeout(5);
  server->set_payload_max_length(64 * 1024);
  const auto limit = impl_->options.answerLimit;
  server->set_pre_routing_handler(
      [port, allowedOrigins, handler = std::move(handler), limit, waiting = impl_->waiting](const httplib::Request& request,
                                                                  httplib::Response& response) {
        HttpRequestHead head{request.method, request.target, values(request, "Host"), values(request, "Origin")};
        auto decision = gateRequest(head, port, allowedOrigins);
        if (auto* answer = std::get_if<HttpAnswer>(&decision)) {
          write(response, *answer);
          return httplib::Server::HandlerResponse::Handled;
        }
        HandleUrlRequest page{std::get<URL>(decision)};
        waiting->add(page.responder);
        handler(Request::handleUrlRequest(page));
        auto reply = page.responder->wait(std::chrono::steady_clock::now() + limit);
        if (!reply) {
          page.failure("Request timed out.");
          reply = page.responder->wait(std::chrono::steady_clock::now());
        }
        write(response, replyAnswer(*reply, allowedOrigins.front().origin()));
        return httplib::Server::HandlerResponse::Handled;
      });
  if (!server->bind_to_port("127.0.0.1", port)) {
    return std::unexpected(Error::description("Could not listen on 127.0.0.1:" + std::to_string(port) + "."));
  }
  httplib::Server* raw = server.get();
  impl_->listener = std::thread([raw] { raw->listen_after_bind(); });
  impl_->server = std::move(server);
  return {};
}

std::expected<void, Error> HttpWebServer::stop() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->server) return std::unexpected(Error::description("The web server is not running."));
  impl_->server->stop();
  impl_->waiting->answerAll("The agent is shutting down.");
  if (impl_->listener.joinable()) impl_->listener.join();
  impl_->server.reset();
  return {};
}

}  // namespace agent
