// The demo sign-in page: a static page that, on every load, makes a fresh nonce, asks the agent
// to sign in with a request URL in the credential core's grammar and writes the answer into the
// page. Served by a small HTTP (or HTTPS) server on the site the agent allows.
//
// The page's query picks a malformed request for tests: `?mode=no-nonce` leaves the nonce out,
// `?mode=bad-redirect` sends an ftp redirect_uri. After the answer, the element `#outcome` holds
// "redirect", "error" or "fetch failed", `#detail` the redirect URL, the error text or the fetch
// failure, and `#nonce` the nonce sent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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

// The page's HTML.
std::string demoPageHtml(const DemoPageOptions& options);

struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path privateKey;
};

// The page served at "/" (and "/index.html") on 127.0.0.1; a worker thread answers until the
// server is destroyed.
class DemoPageServer {
 public:
  // Port 0 picks a free port. With TLS files the server speaks HTTPS.
  static std::expected<std::unique_ptr<DemoPageServer>, std::string> start(DemoPageOptions options, std::uint16_t port,
                                                                          std::optional<TlsFiles> tls = std::nullopt);
  ~DemoPageServer();
  DemoPageServer(const DemoPageServer&) = delete;
  DemoPageServer& operator=(const DemoPageServer&) = delete;

  std::uint16_t port() const;
  // How many times the page was served.
  int pagesServed() const;

 private:
  struct Impl;
  explicit DemoPageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace e2e
