#include "e2e/DemoPage.h"

#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

namespace e2e {

namespace {

// A JSON string literal is also a valid JavaScript string literal; "</" is broken up so that no
// value can close the script element.
std::string scriptString(const std::string& text) {
  std::string literal = nlohmann::json(text).dump();
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    out += literal[i];
    if (literal[i] == '<' && i + 1 < literal.size() && literal[i + 1] == '/') out += "\\";
  }
  return out;
}

}  // namespace

std::string demoPageHtml(const DemoPageOptions& options) {
  std::string html = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Corvane demo sign-in</title>
<style>
  body { font: 16px/1.5 "DejaVu Sans", sans-serif; margin: 40px; background: #f4f6f8; color: #1d2329; }
  main { max-width: 640px; padding: 24px 32px; background: #ffffff; border-radius: 12px;
         box-shadow: 0 2px 8px rgba(0, 0, 0, 0.12); }
  h1 { font-size: 22px; margin: 0 0 16px; }
  #outcome { font-weight: bold; font-size: 18px; }
  #outcome.redirect { color: #1a7f37; }
  #outcome.error, #outcome.failed { color: #b42318; }
  #detail, #nonce { font-family: "DejaVu Sans Mono", monospace; font-size: 13px; word-break: break-all; }
</style>
</head>
<body>
<main>
<h1>Sign in with Corvane</h1>
<p>Status: <span id="outcome">waiting for the agent</span></p>
<p>Answer: <span id="detail"></span></p>
<p>Nonce: <span id="nonce"></span></p>
</main>
<script>
)html";
  html += "const agentBase = " + scriptString(options.agentBase) + ";\n";
  html += "const redirectUri = " + scriptString(options.redirectUri) + ";\n";
  html += "const handle = " + scriptString(options.handle) + ";\n";
  html += R"html(
const mode = new URLSearchParams(location.search).get("mode") || "";
const bytes = crypto.getRandomValues(new Uint8Array(16));
const nonce = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
const query = new URLSearchParams();
if (mode !== "no-nonce") query.set("nonce", nonce);
query.set("redirect_uri", mode === "bad-redirect" ? "ftp://files.example/signed-in" : redirectUri);
if (handle) query.set("handle", handle);
document.getElementById("nonce").textContent = mode === "no-nonce" ? "" : nonce;

function show(outcome, className, detail) {
  const element = document.getElementById("outcome");
  element.textContent = outcome;
  element.className = className;
  document.getElementById("detail").textContent = detail;
}

fetch(agentBase + "/self-issue?" + query.toString())
  .then((response) => response.json())
  .then((answer) => {
    if (typeof answer.redirect === "string") show("redirect", "redirect", answer.redirect);
    else show("error", "error", String(answer.error));
  })
  .catch((failure) => show("fetch failed", "failed", String(failure)));
</script>
</body>
</html>
)html";
  return html;
}

struct DemoPageServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread worker;
  std::uint16_t port = 0;
  std::atomic<int> served = 0;
};

DemoPageServer::DemoPageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DemoPageServer::~DemoPageServer() {
  impl_->server->stop();
  if (impl_->worker.joinable()) impl_->worker.join();
}

std::uint16_t DemoPageServer::port() const { return impl_->port; }
int DemoPageServer::pagesServed() const { return impl_->served.load(); }

std::expected<std::unique_ptr<DemoPageServer>, std::string> DemoPageServer::start(DemoPageOptions options,
                                                                                std::uint16_t port,
                                                                                std::optional<TlsFiles> tls) {
  auto impl = std::make_unique<Impl>();
  if (tls) {
    auto secure = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->privateKey.c_str());
    if (!secure->is_valid()) return std::unexpected("cannot load the certificate " + tls->certificate.string());
    impl->server = std::move(secure);
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  const std::string html = demoPageHtml(options);
  Impl* state = impl.get();
  auto page = [html, state](const httplib::Request&, httplib::Response& response) {
    ++state->served;
    response.set_header("Cache-Control", "no-store");
    response.set_content(html, "text/html; charset=utf-8");
  };
  impl->server->Get("/", page);
  impl->server->Get("/index.html", page);
  // Plain SO_REUSEADDR: the library's default sets SO_REUSEPORT, with which a second server of the
  // same user binds a port already served and the two share its connections.
  impl->server->set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  if (port == 0) {
    const int bound = impl->server->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return std::unexpected(std::string("cannot bind a port on 127.0.0.1"));
    impl->port = static_cast<std::uint16_t>(bound);
  } else {
    if (!impl->server->bind_to_port("127.0.0.1", port)) {
      return std::unexpected("cannot bind 127.0.0.1:" + std::to_string(port));
    }
    impl->port = port;
  }
  impl->worker = std::thread([server = impl->server.get()] { server->listen_after_bind(); });
  return std::unique_ptr<DemoPageServer>(new DemoPageServer(std::move(impl)));
}

}  // namespace e2e
