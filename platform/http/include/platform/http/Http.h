// The one HTTP client of the programs: plain GET and POST over http and https, with headers,
// time-outs, a cap on the size of an answer and the answer's status. Used by the crash-report
// uploader, analytics, the feature-flag client and the credential core's retirement check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

enum class Method { get, post };

// A header as sent or received. Names compare without regard to case where they are looked up.
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

struct Request {
  Method method = Method::get;
  // An absolute http or https URL; any other scheme is refused before anything is sent.
  std::string url;
  Headers headers;
  // The body of a POST; ignored for GET.
  std::string body;
  // Time allowed to connect, and for the whole exchange (connection included).
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{30'000};
  // A transfer slower than `lowSpeedBytesPerSecond` for `lowSpeedTime` in a row fails as a
  // time-out: a stalled server ends a long download early instead of at `timeout`. 0: no check.
  std::uint32_t lowSpeedBytesPerSecond = 0;
  std::chrono::seconds lowSpeedTime{0};
  // The largest answer body accepted; a longer one fails with `tooLarge` and is not kept.
  std::size_t maxResponseBytes = 8 * 1024 * 1024;
  // Redirects are followed only to the scheme of the request itself (never from https to http,
  // never to another protocol), at most `maxRedirects` times. Off: a 3xx answer is returned as is.
  bool followRedirects = true;
  long maxRedirects = 5;
  // A PEM file of the certificate authorities an https peer is checked against in place of the
  // system's; empty: the system's store.
  std::string trustedCertificatesFile;
  // Called on the sending thread as the answer's body arrives: bytes received so far and the
  // whole body's announced length (0 while unknown). Unset: no calls.
  std::function<void(std::uint64_t received, std::uint64_t total)> progress;
  // Takes the answer's body piece by piece as it arrives, in place of keeping it in the
  // Response (whose body then stays empty): a large download never sits in memory whole.
  // `maxResponseBytes` still caps the whole. Returning false stops the transfer, which then fails
  // with `aborted`. Unset: the body is kept.
  std::function<bool(std::string_view piece)> bodySink;

  static Request get(std::string url, Headers headers = {});
  static Request post(std::string url, std::string body, Headers headers = {});
};

struct Response {
  // The HTTP status of the final answer (after redirects).
  long status = 0;
  Headers headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool isSuccess() const { return status >= 200 && status < 300; }
};

// Why no answer came back. An answer with an error status (4xx, 5xx) is not an error here: it
// comes back as a Response.
struct Error {
  enum class Kind {
    invalidRequest,     // malformed URL, unsupported scheme
    connection,         // refused, unreachable, name not resolved, TLS failure, reset
    timeout,            // a time-out passed
    tooLarge,           // the body passed maxResponseBytes
    redirect,           // a redirect to another scheme, or too many
    aborted,            // the request's bodySink stopped the transfer, or the program quits (stopSending)
    other,
  };
  Kind kind = Kind::other;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// The seam: the live client sends over libcurl; tests of callers may put their own in its place.
// Every implementation may be called from any thread, several at a time.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::expected<Response, Error> send(const Request& request) = 0;
};

// The live client (libcurl). One shared instance serves the whole process.
std::shared_ptr<Client> liveClient();

// Loads libcurl and sets up its global state (its TLS library's included), once per process. A
// program that sends calls it on its main thread before it starts any thread that may send: the
// set-up is not safe beside other threads, and must never run while the program's exit handlers
// tear that state down. A send before it (a test, a tool) sets up on first use. False when the
// library cannot be loaded; a send then fails with a clear error.
bool initialize();

// Ends sending for the rest of the process, as a program does when it quits: every transfer in
// flight stops within about a second (libcurl asks its progress callback at least that often) and
// fails with `aborted`, and every later send fails with `aborted` at once. Safe from any thread.
void stopSending();

// The text of a kind of error, for log lines: "connection", "timeout", ...
std::string_view toString(Error::Kind kind);

}  // namespace platform::http
