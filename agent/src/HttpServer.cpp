#include "agent/HttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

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

std::string pageEventLine(const PageEvent& event) {
  const std::string request = "Page request " + std::to_string(event.number);
  switch (event.kind) {
    case PageEvent::Kind::handedOver: return request + " for " + event.path + " handed over.";
    case PageEvent::Kind::written: return request + ": its answer was written whole.";
    case PageEvent::Kind::closedByPage: return request + ": the page closed its connection before the answer came.";
    case PageEvent::Kind::notWritten: return request + ": its answer could not be written (" + event.reason + ").";
  }
  return request + ".";
}

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept free of connections for the rest of the program (bus, log, launches).
constexpr std::size_t reservedDescriptors = 64;

std::string_view reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string serialize(const HttpAnswer& answer, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason(answer.status)) + "\r\n";
  bool typed = false;
  for (const auto& [name, value] : answer.headers) {
    typed = typed || lower(name) == "content-type";
    out += name + ": " + value + "\r\n";
  }
  if (!typed && !answer.body.empty()) out += "Content-Type: text/plain\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  out += answer.body;
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A request head as far as the server reads it.
struct ParsedHead {
  HttpRequestHead gate;
  std::size_t contentLength = 0;
  bool keepAlive = true;
  bool expectContinue = false;
};

// Reads "METHOD target HTTP/1.x" and the header lines. Refuses what it cannot frame safely: a
// missing or malformed line, a body not framed by one Content-Length (Transfer-Encoding, a
// doubled or unreadable length), a header line without a colon.
std::expected<ParsedHead, HttpAnswer> parseHead(std::string_view head) {
  ParsedHead parsed;
  const auto lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const auto firstSpace = requestLine.find(' ');
  const auto lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::unexpected(refusal(400, badRequestText));
  parsed.gate.method = std::string(requestLine.substr(0, firstSpace));
  parsed.gate.target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
  const std::string_view version = requestLine.substr(lastSpace + 1);
  if (version == "HTTP/1.0") {
    parsed.keepAlive = false;
  } else if (version != "HTTP/1.1") {
    return std::unexpected(refusal(400, badRequestText));
  }
  if (parsed.gate.method.empty() || parsed.gate.target.empty()) return std::unexpected(refusal(400, badRequestText));
  std::optional<std::size_t> length;
  std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(refusal(400, badRequestText));
    const std::string name = lower(line.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) return std::unexpected(refusal(400, badRequestText));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "host") {
      parsed.gate.hosts.emplace_back(value);
    } else if (name == "origin") {
      parsed.gate.origins.emplace_back(value);
    } else if (name == "content-length") {
      std::size_t n = 0;
      const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (length || value.empty() || error != std::errc() || stop != value.data() + value.size()) {
        return std::unexpected(refusal(400, badRequestText));
      }
      length = n;
    } else if (name == "transfer-encoding") {
      return std::unexpected(refusal(400, badRequestText));
    } else if (name == "connection") {
      const std::string token = lower(value);
      if (token.find("close") != std::string::npos) parsed.keepAlive = false;
      if (token.find("keep-alive") != std::string::npos && version == "HTTP/1.0") parsed.keepAlive = true;
    } else if (name == "expect") {
      parsed.expectContinue = lower(value) == "100-continue";
    }
  }
  parsed.contentLength = length.value_or(0);
  return parsed;
}

}  // namespace

struct HttpWebServer::Impl {
  // head: reading a request's header; body: reading the body of one that passed; waiting: a page
  // handed over, not yet answered; writing: an answer going out; draining: the answer is out and
  // the connection closes, reading and discarding what the client still sends so that the close
  // does not reset the connection before the client has read the answer.
  enum class Phase { head, body, waiting, writing, draining };

  struct Connection {
    int fd = -1;
    std::uint64_t id = 0;
    Phase phase = Phase::head;
    std::string in;
    std::string out;
    std::string pipelined;  // bytes of the next request that came behind a body
    std::size_t bodyLeft = 0;
    bool keepAlive = false;       // after the answer being written
    bool requestKeepAlive = false;
    std::optional<URL> url;       // the passed request, while its body is read
    Clock::time_point since;      // start of the current phase: arrival or last answer
    Clock::time_point deadline;
    std::weak_ptr<Responder> page;
    std::uint32_t events = EPOLLIN | EPOLLRDHUP;  // what epoll watches for it
    // The page request whose answer is owed or going out on this connection (0: none), from its
    // hand-over until its answer is written whole or is lost with the connection.
    std::uint64_t pageNumber = 0;
    std::string pagePath;
  };

  Options options;
  std::size_t cap = 0;
  std::uint16_t port = 0;
  std::vector<URL> allowedOrigins;
  Handler handler;

  // Where answers and a stop reach the loop from other threads: a list and an eventfd that wakes
  // the loop. A page's answer hook holds it weakly, so an answer that comes after the server has
  // gone does nothing.
  struct Mailbox {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, Reply>> answers;
    bool stopping = false;
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The loop run by its owner's event loop: an answer given on that thread between two steps
    // is written at once. Set and cleared on that thread.
    Impl* driven = nullptr;
    std::thread::id loopThread;
    ~Mailbox() {
      if (wake >= 0) ::close(wake);
    }
    void post(std::uint64_t id, const Reply& reply) {
      if (driven != nullptr && !driven->stepping && std::this_thread::get_id() == loopThread) {
        driven->answerNow(id, reply);
        return;
      }
      {
        std::lock_guard lock(mutex);
        answers.emplace_back(id, reply);
      }
      ring();
    }
    void ring() const {
      const std::uint64_t one = 1;
      (void)::write(wake, &one, sizeof one);
    }
  };

  int listener = -1;
  int epoll = -1;
  int timer = -1;  // driven by another loop: wakes it at the next deadline
  std::optional<Clock::time_point> armed;  // when the timer rings, as last set
  std::shared_ptr<Mailbox> mailbox;
  bool listening = false;
  bool running = false;
  bool stepping = false;  // inside a step: answers wait for the next one
  std::thread thread;
  std::function<void()> unwatch;
  mutable std::mutex mutex;  // guards `published`
  Counts published;

  std::uint64_t nextId = 1;
  std::uint64_t nextPage = 1;
  std::unordered_map<std::uint64_t, Connection> connections;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;
  std::set<std::pair<Clock::time_point, std::uint64_t>> headless;  // no whole header yet, by arrival
  std::size_t waitingCount = 0;
  std::optional<Clock::time_point> listenRetry;  // out of descriptors: when to accept again

  // ---- bookkeeping ----

  // A connection that holds no request of its own: the first to go when room is needed.
  static bool evictable(Phase phase) { return phase == Phase::head || phase == Phase::draining; }

  void setDeadline(Connection& c, Clock::time_point when) {
    deadlines.erase({c.deadline, c.id});
    c.deadline = when;
    deadlines.insert({when, c.id});
  }

  void enterPhase(Connection& c, Phase phase, Clock::time_point now) {
    if (evictable(c.phase)) headless.erase({c.since, c.id});
    if (c.phase == Phase::waiting) --waitingCount;
    c.phase = phase;
    c.since = now;
    if (evictable(phase)) headless.insert({c.since, c.id});
    if (phase == Phase::waiting) ++waitingCount;
    // An answer is sent at once; the socket is watched for room only when it has none (flushOut).
    if (phase == Phase::writing) return;
    watch(c, phase == Phase::waiting ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP);
  }

  void watch(Connection& c, std::uint32_t events) {
    if (c.events == events) return;
    c.events = events;
    epoll_event event{};
    event.events = events;
    event.data.u64 = c.id;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
  }

  // Closes a connection. A page request still open on it ends here: a waiting page closed its
  // connection before the answer came, an answer going out could not be written (`why`).
  void close(std::uint64_t id, std::string_view why = "the connection closed") {
    const auto found = connections.find(id);
    if (found == connections.end()) return;
    Connection& c = found->second;
    std::optional<PageEvent> lost;
    if (c.pageNumber != 0) {
      lost = c.phase == Phase::waiting
                 ? PageEvent{PageEvent::Kind::closedByPage, c.pageNumber, std::move(c.pagePath), {}}
                 : PageEvent{PageEvent::Kind::notWritten, c.pageNumber, std::move(c.pagePath), std::string(why)};
    }
    deadlines.erase({c.deadline, c.id});
    if (evictable(c.phase)) headless.erase({c.since, c.id});
    if (c.phase == Phase::waiting) --waitingCount;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    connections.erase(found);
    // A slot is free again: a listener paused for lack of descriptors may accept now.
    if (!listening && !stoppingNow()) resumeListening();
    if (lost) tell(*lost);
  }

  // Tells the owner what became of a page's request. Called with no lock held: the owner may
  // take its own.
  void tell(const PageEvent& event) const {
    if (options.pageEvents) options.pageEvents(event);
  }

  bool stoppingNow() {
    std::lock_guard lock(mailbox->mutex);
    return mailbox->stopping;
  }

  void publish() {
    std::lock_guard lock(mutex);
    published = Counts{connections.size(), waitingCount};
  }

  void pauseListening(Clock::time_point retry) {
    if (!listening) return;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
    listening = false;
    listenRetry = retry;
  }
  void resumeListening() {
    if (listening) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    listening = true;
    listenRetry.reset();
  }

  // ---- answering ----

  // Sends `answer` and then closes the connection, or keeps it for another request.
  void respond(Connection& c, const HttpAnswer& answer, bool keepAlive, Clock::time_point now) {
    c.keepAlive = keepAlive;
    c.out += serialize(answer, keepAlive);
    c.in.clear();
    c.url.reset();
    enterPhase(c, Phase::writing, now);
    setDeadline(c, now + options.headerDeadline);
    flushOut(c, now);
  }

  // A refusal: answered without reading any further, and the connection closed after it.
  void refuse(Connection& c, const HttpAnswer& answer, Clock::time_point now) { respond(c, answer, false, now); }

  void flushOut(Connection& c, Clock::time_point now) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(c, EPOLLOUT | EPOLLRDHUP);  // continued when there is room
        return;
      }
      close(c.id, n < 0 ? std::error_code(errno, std::generic_category()).message() : "the connection took nothing");
      return;
    }
    if (c.pageNumber != 0) {
      // Told before a request pipelined behind it is read and handed over.
      const PageEvent written{PageEvent::Kind::written, std::exchange(c.pageNumber, 0), std::exchange(c.pagePath, {}), {}};
      tell(written);
    }
    if (!c.keepAlive) {
      ::shutdown(c.fd, SHUT_WR);
      c.in.clear();
      c.pipelined.clear();
      enterPhase(c, Phase::draining, now);
      setDeadline(c, now + drainLimit);
      return;
    }
    enterPhase(c, Phase::head, now);
    setDeadline(c, now + options.idleLimit);
    if (!c.pipelined.empty()) {
      c.in = std::move(c.pipelined);
      c.pipelined.clear();
      setDeadline(c, now + options.headerDeadline);
      onHeadBytes(c, now);
    }
  }

  static constexpr std::chrono::seconds drainLimit{1};

  // ---- reading ----

  void readable(std::uint64_t id, Clock::time_point now) {
    char buffer[16 * 1024];
    while (true) {
      const auto found = connections.find(id);
      if (found == connections.end()) return;
      Connection& c = found->second;
      if (c.phase != Phase::head && c.phase != Phase::body && c.phase != Phase::draining) return;
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n == 0) return close(id);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return close(id);
      }
      if (c.phase == Phase::draining) continue;  // discarded unread
      if (c.phase == Phase::head) {
        if (c.in.empty() && c.deadline > now + options.headerDeadline) {
          // A kept-alive connection starts a request: the header deadline applies from here.
          setDeadline(c, now + options.headerDeadline);
        }
        c.in.append(buffer, static_cast<std::size_t>(n));
        onHeadBytes(c, now);
      } else {
        consumeBody(c, std::string_view(buffer, static_cast<std::size_t>(n)), now);
      }
    }
  }

  void onHeadBytes(Connection& c, Clock::time_point now) {
    const auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > options.maxHead) refuse(c, refusal(431, headTooLargeText), now);
      return;
    }
    if (end + 4 > options.maxHead) return refuse(c, refusal(431, headTooLargeText), now);
    // Blank lines before a request are allowed and skipped.
    std::string_view head(c.in.data(), end);
    while (head.starts_with("\r\n")) head.remove_prefix(2);
    auto parsed = parseHead(head);
    if (!parsed) return refuse(c, parsed.error(), now);
    if (parsed->contentLength > options.maxBody) return refuse(c, refusal(413, bodyTooLargeText), now);
    auto decision = gateRequest(parsed->gate, port, allowedOrigins);
    if (auto* answer = std::get_if<HttpAnswer>(&decision); answer != nullptr && answer->status != 204) {
      return refuse(c, *answer, now);
    }
    std::string rest = c.in.substr(end + 4);
    c.in.clear();
    c.requestKeepAlive = parsed->keepAlive;
    c.bodyLeft = parsed->contentLength;
    if (auto* url = std::get_if<URL>(&decision)) {
      c.url = std::move(*url);
    } else {
      c.url.reset();  // a preflight: answered once its body (if any) is read
    }
    enterPhase(c, Phase::body, now);
    setDeadline(c, c.since + options.headerDeadline);
    if (parsed->expectContinue && c.bodyLeft > 0 && rest.empty()) {
      const std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(c.fd, interim.data(), interim.size(), MSG_NOSIGNAL);
    }
    if (auto* preflight = std::get_if<HttpAnswer>(&decision)) pendingPreflight[c.id] = std::move(*preflight);
    consumeBody(c, rest, now);
  }

  std::unordered_map<std::uint64_t, HttpAnswer> pendingPreflight;

  void consumeBody(Connection& c, std::string_view bytes, Clock::time_point now) {
    const std::size_t used = std::min(bytes.size(), c.bodyLeft);
    c.bodyLeft -= used;
    if (c.bodyLeft > 0) return;
    // Bytes after the body are the start of a pipelined request: read after the answer.
    c.pipelined.append(bytes.substr(used));
    if (auto preflight = pendingPreflight.extract(c.id)) return respond(c, preflight.mapped(), c.requestKeepAlive, now);
    handOver(c, now);
  }

  void handOver(Connection& c, Clock::time_point now) {
    HandleUrlRequest page{*c.url};
    c.url.reset();
    c.page = page.responder;
    c.pageNumber = nextPage++;
    c.pagePath = pathOf(page.url);
    enterPhase(c, Phase::waiting, now);
    setDeadline(c, now + options.answerLimit);
    page.responder->onAnswer([box = std::weak_ptr(mailbox), id = c.id](const Reply& reply) {
      if (auto open = box.lock()) open->post(id, reply);
    });
    tell(PageEvent{PageEvent::Kind::handedOver, c.pageNumber, c.pagePath, {}});
    handler(Request::handleUrlRequest(page));
  }

  // The path of a request's URL ("http://" + Host + target), without the query and fragment
  // that carry the page's nonce and redirect.
  static std::string pathOf(const URL& url) {
    std::string path = url.withoutQueryAndFragment();
    const auto authority = path.find("://");
    const auto slash = path.find('/', authority == std::string::npos ? 0 : authority + 3);
    return slash == std::string::npos ? "/" : path.substr(slash);
  }

  void answered(std::uint64_t id, const Reply& reply, Clock::time_point now) {
    const auto found = connections.find(id);
    if (found == connections.end() || found->second.phase != Phase::waiting) return;  // the page left
    respond(found->second, replyAnswer(reply, allowedOrigins.front().origin()), found->second.requestKeepAlive, now);
  }

  // ---- accepting ----

  void acceptAll(Clock::time_point now) {
    while (true) {
      bool busy = false;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The kernel takes the descriptor before it looks for a connection, so this comes with
          // no connection waiting as well: then there is nothing to make room for.
          pollfd pending{listener, POLLIN, 0};
          if (::poll(&pending, 1, 0) <= 0) return;
          // Out of descriptors: make room by closing a connection that has sent nothing whole,
          // else wait until one closes (or a short while passes).
          if (!headless.empty()) {
            close(headless.begin()->second);
            continue;
          }
          pauseListening(now + std::chrono::milliseconds(100));
        }
        return;
      }
      if (options.admit && !options.admit(fd)) {
        ::close(fd);
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      if (connections.size() >= cap) {
        if (!headless.empty()) {
          close(headless.begin()->second);
        } else {
          // Every slot holds a page that has sent its request: this one is told so and closed.
          busy = true;
        }
      }
      Connection c;
      c.fd = fd;
      c.id = nextId++;
      c.since = now;
      c.deadline = now + options.headerDeadline;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u64 = c.id;
      if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        continue;
      }
      deadlines.insert({c.deadline, c.id});
      headless.insert({c.since, c.id});
      const std::uint64_t id = c.id;
      auto& added = connections.emplace(id, std::move(c)).first->second;
      if (busy) refuse(added, refusal(503, overCapacityText), now);
    }
  }

  // ---- the loop ----

  void expire(Clock::time_point now) {
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const std::uint64_t id = deadlines.begin()->second;
      auto found = connections.find(id);
      if (found == connections.end()) {
        deadlines.erase(deadlines.begin());
        continue;
      }
      if (found->second.phase == Phase::waiting) {
        // Nothing answered the page in time; its answer comes back through the wake-up.
        deadlines.erase(deadlines.begin());
        found->second.deadline = Clock::time_point::max();
        if (auto page = found->second.page.lock()) page->answer(Reply{std::string("Request timed out.")});
        continue;
      }
      close(id, "the write deadline passed");
    }
    if (listenRetry && *listenRetry <= now) resumeListening();
  }

  int timeoutMs(Clock::time_point now) const {
    const auto next = nextWake();
    if (!next) return -1;
    if (*next <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
  }

  std::optional<Clock::time_point> nextWake() const {
    std::optional<Clock::time_point> next;
    if (!deadlines.empty()) next = deadlines.begin()->first;
    if (listenRetry && (!next || *listenRetry < *next)) next = listenRetry;
    return next;
  }

  static constexpr std::uint64_t wakeId = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint64_t timerId = std::numeric_limits<std::uint64_t>::max() - 1;

  // One pass: waits up to `timeout` ms for events, handles them, the answers that came and the
  // deadlines that passed. False once the server is stopping.
  bool turn(int timeout) {
    std::array<epoll_event, 256> events{};
    publish();
    stepping = true;
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
    const auto now = Clock::now();
    if (n < 0 && errno != EINTR) {
      stepping = false;
      return false;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
      if (id == 0) {
        acceptAll(now);
        continue;
      }
      if (id == wakeId || id == timerId) {
        std::uint64_t count = 0;
        (void)::read(id == wakeId ? mailbox->wake : timer, &count, sizeof count);
        continue;
      }
      auto found = connections.find(id);
      if (found == connections.end()) continue;
      Connection& c = found->second;
      if (c.phase == Phase::writing && (what & EPOLLOUT)) {
        flushOut(c, now);
        continue;
      }
      if (c.phase == Phase::head || c.phase == Phase::body || c.phase == Phase::draining) {
        readable(id, now);
        continue;
      }
      // A waiting page whose browser went away: the connection closes, the page's answer is
      // dropped when it comes. (An answer going out to a page that hung up goes the same way.)
      if (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) close(id, "the page closed its connection");
    }
    std::vector<std::pair<std::uint64_t, Reply>> ready;
    bool stop = false;
    {
      std::lock_guard lock(mailbox->mutex);
      ready.swap(mailbox->answers);
      stop = mailbox->stopping;
    }
    for (auto& [id, reply] : ready) answered(id, reply, now);
    if (!stop) expire(now);
    stepping = false;
    return !stop;
  }

  void run() {
    while (turn(timeoutMs(Clock::now()))) {
    }
    shutdownAll();
  }

  // Driven by another loop: one step each time the descriptor is readable, then the timer set
  // for the next deadline.
  void step() {
    if (!running) return;
    turn(0);
    armTimer();
  }

  // The timer is set again only when it would ring too late: a deadline that moves later (each
  // request moves its connection's) leaves it as it is, and a ring before anything is due costs
  // one empty step, which sets it anew.
  void armTimer() {
    const auto next = nextWake();
    const auto now = Clock::now();
    if (!next || (armed && *armed > now && *armed <= *next)) return;
    armed = next;
    itimerspec when{};
    {
      const auto wait = std::max(*next - now, Clock::duration(std::chrono::microseconds(1)));
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
      when.it_value.tv_sec = static_cast<time_t>(seconds.count());
      when.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count());
    }
    ::timerfd_settime(timer, 0, &when, nullptr);
  }

  // An answer given on the driving thread between steps.
  void answerNow(std::uint64_t id, const Reply& reply) {
    const auto found = connections.find(id);
    if (found != connections.end() && !found->second.pipelined.empty()) {
      // The next request is already here: it is read in a step of its own, never inside the
      // code that gave this answer.
      {
        std::lock_guard lock(mailbox->mutex);
        mailbox->answers.emplace_back(id, reply);
      }
      mailbox->ring();
      return;
    }
    stepping = true;
    answered(id, reply, Clock::now());
    stepping = false;
    publish();
    armTimer();
  }

  // Answers every waiting page that it is shutting down, sends what can be sent, closes all.
  void shutdownAll() {
    std::vector<std::uint64_t> ids;
    for (auto& [id, c] : connections) ids.push_back(id);
    const auto now = Clock::now();
    for (const auto id : ids) {
      auto found = connections.find(id);
      if (found == connections.end()) continue;
      Connection& c = found->second;
      if (c.phase == Phase::waiting) {
        if (auto page = c.page.lock()) page->answer(Reply{std::string("The agent is shutting down.")});
        respond(c, replyAnswer(Reply{std::string("The agent is shutting down.")}, allowedOrigins.front().origin()), false,
                now);
      }
    }
    // An answer still going out is cut off here.
    for (const auto id : ids) close(id, "the server stopped before it was sent");
    connections.clear();
    publish();
  }
};

HttpWebServer::HttpWebServer(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

HttpWebServer::~HttpWebServer() { (void)stop(); }

HttpWebServer::Counts HttpWebServer::counts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->published;
}

std::expected<void, Error> HttpWebServer::start(std::uint16_t port, const std::vector<URL>& allowedOrigins,
                                                Handler handler) {
  Impl& s = *impl_;
  if (s.running) return std::unexpected(Error::description("The web server is already running."));
  const auto fail = [&](const std::string& what) -> std::expected<void, Error> {
    if (s.listener >= 0) ::close(s.listener);
    s.listener = -1;
    return std::unexpected(Error::description(what + " 127.0.0.1:" + std::to_string(port) + "."));
  };
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listener < 0) return fail("Could not open a socket for");
  int yes = 1;
  ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener, SOMAXCONN) != 0) {
    return fail("Could not listen on");
  }
  s.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  s.mailbox = std::make_shared<Impl::Mailbox>();
  if (s.epoll < 0 || s.mailbox->wake < 0) {
    if (s.epoll >= 0) ::close(s.epoll);
    s.epoll = -1;
    s.mailbox.reset();
    return fail("Could not start serving");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = std::numeric_limits<std::uint64_t>::max();
  ::epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.mailbox->wake, &event);
  s.listening = false;
  s.resumeListening();
  const std::size_t limit = raiseDescriptorLimit();
  s.cap = std::max<std::size_t>(1, std::min(s.options.maxConnections, limit > 2 * reservedDescriptors
                                                                          ? limit - 2 * reservedDescriptors
                                                                          : limit / 2));
  s.port = port;
  s.allowedOrigins = allowedOrigins;
  s.handler = std::move(handler);
  s.running = true;
  if (s.options.watch) {
    s.timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event timerEvent{};
    timerEvent.events = EPOLLIN;
    timerEvent.data.u64 = Impl::timerId;
    ::epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.timer, &timerEvent);
    s.mailbox->driven = &s;
    s.mailbox->loopThread = std::this_thread::get_id();
    s.unwatch = s.options.watch(s.epoll, [&s] { s.step(); });
    return {};
  }
  s.thread = std::thread([&s] { s.run(); });
  return {};
}

std::expected<void, Error> HttpWebServer::stop() {
  Impl& s = *impl_;
  if (!s.running) return std::unexpected(Error::description("The web server is not running."));
  {
    std::lock_guard lock(s.mailbox->mutex);
    s.mailbox->stopping = true;
  }
  if (s.unwatch) {
    // Driven by the caller's loop, on this thread: the last answers are written here.
    s.unwatch();
    s.unwatch = nullptr;
    s.mailbox->driven = nullptr;
    s.stepping = true;
    s.shutdownAll();
    s.stepping = false;
    ::close(s.timer);
    s.timer = -1;
  } else {
    s.mailbox->ring();
    s.thread.join();
  }
  s.running = false;
  ::close(s.listener);
  ::close(s.epoll);
  s.listener = s.epoll = -1;
  s.mailbox.reset();
  s.handler = nullptr;
  return {};
}

}  // namespace agent
