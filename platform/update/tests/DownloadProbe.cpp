// Runs one download in a process of its own and says how it ended and how far the process's
// resident memory rose above what it held before the download:
//
//   update_download_probe <url> <size> <sha256> <trusted certificates> <downloads folder>
//   -> "<ok | error kind number> <growth in KiB>"
//
// The tests run it with the allocator's quarantine off under AddressSanitizer, so that memory
// freed on the way counts as free, as it does in the program itself.
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/codesign/BuildKey.h"
#include "platform/update/Update.h"

namespace {

long statusField(const char* name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name)) return std::stol(line.substr(std::strlen(name)));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: update_download_probe <url> <size> <sha256> <trusted certificates> <downloads folder>\n";
    return 2;
  }
  using namespace platform::update;
  Settings settings;
  settings.client = platform::http::liveClient();
  settings.publicKeyPem = std::string(platform::codesign::buildPublicKeyPem());
  settings.trustedCertificatesFile = argv[4];
  settings.downloadsFolder = argv[5];
  const FeedEntry entry{"1.0.1", "2", argv[1], std::stoull(argv[2]), argv[3], ""};

  // The HTTP library and its TLS are loaded before the measure starts: they are no part of the
  // download's own cost.
  platform::http::Request warm = platform::http::Request::get(entry.url);
  warm.trustedCertificatesFile = settings.trustedCertificatesFile;
  warm.maxResponseBytes = 1;
  (void)settings.client->send(warm);

  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = statusField("VmRSS:");
  const auto bundle = downloadInstaller(settings, entry);
  const long growth = statusField("VmHWM:") - before;
  std::cout << (bundle ? std::string("ok") : std::to_string(static_cast<int>(bundle.error().kind))) << " " << growth << "\n";
  return 0;
}
