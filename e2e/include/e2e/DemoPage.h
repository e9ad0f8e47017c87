// The demo sign-in page: a page that, on every load, makes a fresh nonce, asks the agent to sign in
// with a request URL in the credential core's grammar, writes the answer into the page and then
// reports what it showed to the server it came from. Served by a small HTTP (or HTTPS) server on
// the site the agent allows.
//
// The page's query picks a malformed request for tests: `?mode=no-nonce` leaves the nonce out,
// `?mode=bad-redirect` sends an ftp redirect_uri. After the answer, the element `#outcome` holds
// "redirect", "error" or "fetch failed", `#detail` the redirect URL, the error text or the fetch
// failure, and `#nonce` the nonce sent.
//
// Each page served is a load with a number (1, 2, …) and a random token of its own. Once the
// page shows its outcome it sends {load, token, outcome, detail, nonce} as JSON with
// `POST /outcome`. The server keeps the first report of each load it served and refuses the rest:
// - another Origin than the request's own scheme and Host, or a token that is not the load's: 403;
// - a body over `maxReportBody` bytes: 413;
// - a body that is not such an object, an outcome other than the three above, a nonce that is not
//   0 to 64 hex digits, a detail over `maxDetail` bytes or with a control character: 400;
// - a second report of a load: 409.
// Only programs of the server's own user are served: another user's request (a page or a report)
// gets 403 before it is routed, makes no load and is told as a refusal.
// `GET /shown/<load>` answers the page as it showed for a kept report: its markup with the
// report's texts (escaped), without a script. A program waits for the report, not for the
// browser, which may stall after its work is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace e2e {

struct DemoPageOptions {
  // Where the agent listens, e.g. "http://127.0.0.1:53430" (no trailing slash).
  std::string agentBase;
  // The redirect_uri the page asks for.
  std::string redirectUri = "https://demo.corvane.example/signed-in";
  // The profile to sign with; empty leaves the choice to the core (the store's only profile).
  std::string handle;
};

inline constexpr std::size_t maxReportBody = 16 * 1024;
inline constexpr std::size_t maxDetail = 4 * 1024;

// What a page reported it showed.
struct PageReport {
  int load = 0;
  std::string outcome;
  std::string detail;
  std::string nonce;
};

// The page's HTML for one load, with its script.
std::string demoPageHtml(const DemoPageOptions& options, int load, const std::string& token);
// The page as a report says it showed, without a script; every text is escaped.
std::string shownPageHtml(const PageReport& report);

struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path privateKey;
};

// How the server tells what it does.
struct DemoPageServing {
  // Written with each kept report before the POST is answered: four lines (outcome, detail,
  // nonce, load), 0600, through a temporary file of a fresh name and a rename. Empty: none.
  std::filesystem::path outcomeFile;
  // Called with one line for each page served and each report kept or refused (with the reason),
  // and for another user's requests (a line a minute at most); never with a report's detail.
  // Called on the server's threads.
  std::function<void(const std::string& line)> log;
};

// The page served at "/" (and "/index.html") on 127.0.0.1; worker threads answer until the
// server is destroyed.
class DemoPageServer {
 public:
  // Port 0 picks a free port. With TLS files the server speaks HTTPS.
  static std::expected<std::unique_ptr<DemoPageServer>, std::string> start(DemoPageOptions options, std::uint16_t port,
                                                                          std::optional<TlsFiles> tls = std::nullopt,
                                                                          DemoPageServing serving = {});
  ~DemoPageServer();
  DemoPageServer(const DemoPageServer&) = delete;
  DemoPageServer& operator=(const DemoPageServer&) = delete;

  std::uint16_t port() const;
  // How many times the page was served: the number of the latest load.
  int pagesServed() const;
  // The kept report of a load, once it has come; waits at most `limit` for it.
  std::optional<PageReport> waitForReport(int load, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  explicit DemoPageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace e2e
