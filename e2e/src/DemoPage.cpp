#include "e2e/DemoPage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/PeerCheck.h"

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

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page's markup up to the end of its main element, its spans holding the given texts.
std::string pageMarkup(const std::string& outcome, const std::string& outcomeClass, const std::string& detail,
                       const std::string& nonce) {
  return R"html(<!doctype html>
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
<p>Status: <span id="outcome")html" +
         (outcomeClass.empty() ? std::string() : " class=\"" + escaped(outcomeClass) + "\"") + ">" + escaped(outcome) +
         R"html(</span></p>
<p>Answer: <span id="detail">)html" +
         escaped(detail) + R"html(</span></p>
<p>Nonce: <span id="nonce">)html" +
         escaped(nonce) + R"html(</span></p>
</main>
)html";
}

std::string randomToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (const unsigned char byte : bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool isHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// A control character: C0, DEL, or C1 (U+0080 to U+009F, two bytes in UTF-8).
bool hasControlCharacter(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

struct Refusal {
  int status;
  std::string reason;
};

// The fields of a report's body, or why it is malformed.
std::expected<std::pair<std::string, PageReport>, Refusal> parseReport(const std::string& body) {
  const auto malformed = [](std::string reason) { return std::unexpected(Refusal{400, std::move(reason)}); };
  const nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return malformed("the body is not a JSON object");
  for (const auto& [key, value] : json.items()) {
    if (key != "load" && key != "token" && key != "outcome" && key != "detail" && key != "nonce") {
      return malformed("an unknown field");
    }
  }
  const auto load = json.find("load");
  if (load == json.end() || !load->is_number_integer()) return malformed("no load number");
  for (const char* name : {"token", "outcome", "detail", "nonce"}) {
    const auto field = json.find(name);
    if (field == json.end() || !field->is_string()) return malformed(std::string("no ") + name + " text");
  }
  PageReport report;
  const auto number = load->get<std::int64_t>();
  report.load = number > 0 && number <= 1'000'000'000 ? static_cast<int>(number) : 0;
  report.outcome = json["outcome"].get<std::string>();
  report.detail = json["detail"].get<std::string>();
  report.nonce = json["nonce"].get<std::string>();
  if (report.outcome != "redirect" && report.outcome != "error" && report.outcome != "fetch failed") {
    return malformed("an outcome other than redirect, error or fetch failed");
  }
  if (report.nonce.size() > 64 || !isHex(report.nonce)) return malformed("a nonce that is not 0 to 64 hex digits");
  if (report.detail.size() > maxDetail) return malformed("a detail over " + std::to_string(maxDetail) + " bytes");
  if (hasControlCharacter(report.detail)) return malformed("a detail with a control character");
  return std::pair{json["token"].get<std::string>(), std::move(report)};
}

// Four lines (outcome, detail, nonce, load), through a temporary file in the same folder and a
// rename: a reader sees the whole report or none. The temporary gets a name nobody had, made by
// this call alone (O_CREAT | O_EXCL, 0600), so nothing another user planted in the folder, a
// link least of all, is ever opened; everything is written through that descriptor, and the
// rename replaces FILE itself (a link there included) rather than follow it.
bool writeOutcomeFile(const std::filesystem::path& file, const PageReport& report) {
  std::string name = std::filesystem::path(file).concat(".XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text =
      report.outcome + "\n" + report.detail + "\n" + report.nonce + "\n" + std::to_string(report.load) + "\n";
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      written = false;
    }
  }
  written = ::close(fd) == 0 && written;
  if (written && ::rename(name.c_str(), file.c_str()) == 0) return true;
  ::unlink(name.c_str());
  return false;
}

}  // namespace

std::string demoPageHtml(const DemoPageOptions& options, int load, const std::string& token) {
  std::string html = pageMarkup("waiting for the agent", "", "", "");
  html += "<script>\n";
  html += "const agentBase = " + scriptString(options.agentBase) + ";\n";
  html += "const redirectUri = " + scriptString(options.redirectUri) + ";\n";
  html += "const handle = " + scriptString(options.handle) + ";\n";
  html += "const load = " + std::to_string(load) + ";\n";
  html += "const token = " + scriptString(token) + ";\n";
  html += R"html(
const mode = new URLSearchParams(location.search).get("mode") || "";
const bytes = crypto.getRandomValues(new Uint8Array(16));
const nonce = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
const shownNonce = mode === "no-nonce" ? "" : nonce;
const query = new URLSearchParams();
if (mode !== "no-nonce") query.set("nonce", nonce);
query.set("redirect_uri", mode === "bad-redirect" ? "ftp://files.example/signed-in" : redirectUri);
if (handle) query.set("handle", handle);
document.getElementById("nonce").textContent = shownNonce;

// Tells the server what the page shows: whoever drives the browser reads it there. Tried again
// a few times if the request itself fails; the server keeps only the first that arrives.
function report(outcome, detail, attempt = 1) {
  const body = JSON.stringify({ load, token, outcome, detail, nonce: shownNonce });
  fetch("/outcome", { method: "POST", headers: { "Content-Type": "application/json" }, body })
    .catch(() => { if (attempt < 3) setTimeout(() => report(outcome, detail, attempt + 1), 500); });
}

function show(outcome, className, detail) {
  const element = document.getElementById("outcome");
  element.textContent = outcome;
  element.className = className;
  document.getElementById("detail").textContent = detail;
  report(outcome, detail);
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

std::string shownPageHtml(const PageReport& report) {
  const std::string outcomeClass = report.outcome == "fetch failed" ? "failed" : report.outcome;
  return pageMarkup(report.outcome, outcomeClass, report.detail, report.nonce) + "</body>\n</html>\n";
}

struct DemoPageServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread worker;
  std::uint16_t port = 0;
  DemoPageOptions options;
  DemoPageServing serving;

  mutable std::mutex mutex;
  mutable std::condition_variable reported;
  std::map<int, std::string> tokens;    // of every load served
  std::map<int, PageReport> reports;    // the kept ones
  int served = 0;

  // Whose program sent a request: the kernel's word for the connection's peer socket.
  std::mutex peersMutex;
  agent::PeerUsers peers;
  agent::LogThrottle refusals{std::chrono::minutes(1)};

  void log(const std::string& line) const {
    if (serving.log) serving.log(line);
  }

  // Whether a request comes from a program of this server's own user. Only the run's own browser
  // may load a page or report one: another user's report could otherwise stand in for the page's.
  // A request whose peer cannot be told (it has gone) is another's.
  bool fromOwnUser(const httplib::Request& request) {
    sockaddr_in local{};
    sockaddr_in peer{};
    local.sin_family = peer.sin_family = AF_INET;
    if (request.local_port <= 0 || request.local_port > 65535 || request.remote_port <= 0 ||
        request.remote_port > 65535 || ::inet_pton(AF_INET, request.local_addr.c_str(), &local.sin_addr) != 1 ||
        ::inet_pton(AF_INET, request.remote_addr.c_str(), &peer.sin_addr) != 1) {
      return false;
    }
    local.sin_port = htons(static_cast<std::uint16_t>(request.local_port));
    peer.sin_port = htons(static_cast<std::uint16_t>(request.remote_port));
    std::optional<std::string> line;
    {
      std::lock_guard lock(peersMutex);
      const std::optional<uid_t> user = peers.peerUser(local, peer);
      if (user == ::getuid()) return true;
      // One line a minute at most: another user may try often.
      const std::string who = user ? "user " + std::to_string(*user) : std::string("an unknown user");
      line = refusals.pass("refused a request of " + who + " (403): the server serves only its own user",
                           std::chrono::steady_clock::now());
    }
    if (line) log(*line);
    return false;
  }

  void servePage(httplib::Response& response) {
    const std::string token = randomToken();
    int load = 0;
    {
      std::lock_guard lock(mutex);
      load = ++served;
      tokens[load] = token;
    }
    log("served load " + std::to_string(load));
    response.set_header("Cache-Control", "no-store");
    response.set_content(demoPageHtml(options, load, token), "text/html; charset=utf-8");
  }

  // The report's refusal, or nothing once it is kept.
  std::optional<Refusal> takeReport(const httplib::Request& request, const std::string& scheme) {
    // Only the page itself reports: a browser names the page's origin on every POST, and the
    // page's origin is this server's own scheme and Host.
    if (request.get_header_value_count("Origin") != 1 || request.get_header_value_count("Host") != 1 ||
        lower(request.get_header_value("Origin")) != lower(scheme + "://" + request.get_header_value("Host"))) {
      return Refusal{403, "another origin than the page's"};
    }
    if (request.body.size() > maxReportBody) {
      return Refusal{413, "a body over " + std::to_string(maxReportBody) + " bytes"};
    }
    auto parsed = parseReport(request.body);
    if (!parsed) return parsed.error();
    auto& [token, report] = *parsed;
    std::unique_lock lock(mutex);
    const auto found = tokens.find(report.load);
    if (found == tokens.end() || found->second != token) return Refusal{403, "a token the server did not give"};
    if (reports.contains(report.load)) {
      return Refusal{409, "a second report of load " + std::to_string(report.load)};
    }
    if (!serving.outcomeFile.empty() && !writeOutcomeFile(serving.outcomeFile, report)) {
      return Refusal{500, "the outcome file " + serving.outcomeFile.string() + " could not be written"};
    }
    const int load = report.load;
    const std::string outcome = report.outcome;
    reports.emplace(load, std::move(report));
    lock.unlock();
    reported.notify_all();
    log("kept the report of load " + std::to_string(load) + ": " + outcome);
    return std::nullopt;
  }
};

DemoPageServer::DemoPageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DemoPageServer::~DemoPageServer() {
  impl_->server->stop();
  if (impl_->worker.joinable()) impl_->worker.join();
}

std::uint16_t DemoPageServer::port() const { return impl_->port; }

int DemoPageServer::pagesServed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->served;
}

std::optional<PageReport> DemoPageServer::waitForReport(int load, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->reported.wait_for(lock, limit, [&] { return impl_->reports.contains(load); })) return std::nullopt;
  return impl_->reports.at(load);
}

std::expected<std::unique_ptr<DemoPageServer>, std::string> DemoPageServer::start(DemoPageOptions options,
                                                                                std::uint16_t port,
                                                                                std::optional<TlsFiles> tls,
                                                                                DemoPageServing serving) {
  auto impl = std::make_unique<Impl>();
  if (tls) {
    auto secure = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->privateKey.c_str());
    if (!secure->is_valid()) return std::unexpected("cannot load the certificate " + tls->certificate.string());
    impl->server = std::move(secure);
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  impl->options = std::move(options);
  impl->serving = std::move(serving);
  Impl* state = impl.get();
  const std::string scheme = tls ? "https" : "http";

  // Before anything is routed (and before a body is read): another user's request makes no load
  // and has no report taken.
  impl->server->set_pre_routing_handler([state](const httplib::Request& request, httplib::Response& response) {
    if (state->fromOwnUser(request)) return httplib::Server::HandlerResponse::Unhandled;
    response.status = 403;
    response.set_header("Cache-Control", "no-store");
    response.set_content("This server serves only its own user.\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto page = [state](const httplib::Request&, httplib::Response& response) { state->servePage(response); };
  impl->server->Get("/", page);
  impl->server->Get("/index.html", page);
  impl->server->Post("/outcome", [state, scheme](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    if (const auto refusal = state->takeReport(request, scheme)) {
      state->log("refused a report (" + std::to_string(refusal->status) + "): " + refusal->reason);
      response.status = refusal->status;
      response.set_content(refusal->reason + "\n", "text/plain; charset=utf-8");
      return;
    }
    response.status = 204;
  });
  impl->server->Get(R"(/shown/(\d{1,9}))", [state](const httplib::Request& request, httplib::Response& response) {
    const int load = std::stoi(request.matches[1]);
    std::optional<PageReport> report;
    {
      std::lock_guard lock(state->mutex);
      if (const auto found = state->reports.find(load); found != state->reports.end()) report = found->second;
    }
    response.set_header("Cache-Control", "no-store");
    if (!report) {
      response.status = 404;
      response.set_content("No report of load " + std::to_string(load) + ".\n", "text/plain; charset=utf-8");
      return;
    }
    response.set_content(shownPageHtml(*report), "text/html; charset=utf-8");
  });
  // The library refuses a body over its own bound before any handler sees it; that refusal is
  // told as well. Within the bound the handler refuses what is over the report's own.
  impl->server->set_payload_max_length(maxReportBody);
  impl->server->set_logger([state](const httplib::Request& request, const httplib::Response& response) {
    if (request.method == "POST" && response.status == 413 && request.body.empty()) {
      state->log("refused a report (413): a body over " + std::to_string(maxReportBody) + " bytes");
    }
  });
  // A worker per connection up to 64: the library reads a request's head with no deadline of its
  // own, so a few slow connections would otherwise hold all of its default eight workers.
  impl->server->new_task_queue = [] { return new httplib::ThreadPool(64); };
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
