// corvane-demo-page: serves the demo sign-in page until interrupted.
//
//   corvane-demo-page --agent URL [--port N] [--redirect URL] [--handle H] [--cert FILE --key FILE]
//                     [--outcome FILE]
//
// Prints "serving <scheme>://127.0.0.1:<port>/" once it listens, then one line for each page it
// serves ("served load N") and each report a page sends ("kept the report of load N: <outcome>",
// or "refused a report (<status>): <reason>"). It serves its own user only: another user's
// requests get 403 ("refused a request of user N (403): …", a line a minute at most). Port 0 (the
// default) picks a free one. With a certificate and key it speaks HTTPS. With --outcome, a kept
// report is written to FILE (0600) as four lines (outcome, detail, nonce, load) before the page is
// answered: through a temporary of a fresh name beside it and a rename, so that nothing planted
// in FILE's folder is followed.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "e2e/DemoPage.h"

namespace {

int usage() {
  std::cerr << "usage: corvane-demo-page --agent URL [--port N] [--redirect URL] [--handle H]"
               " [--cert FILE --key FILE] [--outcome FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  e2e::DemoPageOptions options;
  e2e::DemoPageServing serving;
  long port = 0;
  std::string certificate, key;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (name == "--agent") options.agentBase = value;
    else if (name == "--redirect") options.redirectUri = value;
    else if (name == "--handle") options.handle = value;
    else if (name == "--cert") certificate = value;
    else if (name == "--key") key = value;
    else if (name == "--outcome") serving.outcomeFile = value;
    else if (name == "--port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
    } else {
      return usage();
    }
  }
  if (options.agentBase.empty() || certificate.empty() != key.empty()) return usage();

  // Block the stop signals before the server's threads start, then wait for one here.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  // Lines come from the server's threads; each goes out whole and at once.
  static std::mutex printing;
  serving.log = [](const std::string& line) {
    std::lock_guard lock(printing);
    std::cout << line << std::endl;
  };
  std::optional<e2e::TlsFiles> tls;
  if (!certificate.empty()) tls = e2e::TlsFiles{certificate, key};
  auto server = e2e::DemoPageServer::start(options, static_cast<std::uint16_t>(port), tls, serving);
  if (!server) {
    std::cerr << "corvane-demo-page: " << server.error() << "\n";
    return 1;
  }
  {
    std::lock_guard lock(printing);
    std::cout << "serving " << (tls ? "https" : "http") << "://127.0.0.1:" << (*server)->port() << "/" << std::endl;
  }
  int signal = 0;
  sigwait(&stops, &signal);
  return 0;
}
