// corvane-codesign: makes signing keys, signs bundle folders and lone programs, and checks them.
//
//   corvane-codesign keygen <private key file>        a new Ed25519 key (PEM, mode 0600)
//   corvane-codesign pubkey <key file>                prints the public key (PEM)
//   corvane-codesign sign --key <private key file> --identifier <id> <path>
//   corvane-codesign verify --key <key file> [--identifier <id>] <path>
//
// Exit status: 0 done, 1 refused or failed (the reason on standard error), 2 wrong usage.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/CodeSign.h"

namespace {

using platform::codesign::Key;

int usage() {
  std::fputs(
      "usage: corvane-codesign keygen <private key file>\n"
      "       corvane-codesign pubkey <key file>\n"
      "       corvane-codesign sign --key <private key file> --identifier <id> <path>\n"
      "       corvane-codesign verify --key <key file> [--identifier <id>] <path>\n",
      stderr);
  return 2;
}

int fail(const std::string& message) {
  fmt::print(stderr, "corvane-codesign: {}\n", message);
  return 1;
}

int keygen(const std::string& file) {
  auto key = Key::generate();
  if (!key) return fail(key.error().message);
  auto pem = key->privatePem();
  if (!pem) return fail(pem.error().message);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot create {} (it must not exist yet)", file));
  const bool written = ::write(fd, pem->data(), pem->size()) == static_cast<ssize_t>(pem->size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) return fail(fmt::format("cannot write {}", file));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string command = args.front();
  if (command == "keygen" && args.size() == 2) return keygen(args[1]);
  if (command == "pubkey" && args.size() == 2) {
    auto key = Key::fromPemFile(args[1]);
    if (!key) return fail(key.error().message);
    std::fputs(key->publicPem().c_str(), stdout);
    return 0;
  }
  if (command != "sign" && command != "verify") return usage();

  std::optional<std::string> keyFile;
  std::optional<std::string> identifier;
  std::optional<std::string> path;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size()) {
      keyFile = args[++i];
    } else if (args[i] == "--identifier" && i + 1 < args.size()) {
      identifier = args[++i];
    } else if (!path && !args[i].starts_with("--")) {
      path = args[i];
    } else {
      return usage();
    }
  }
  if (!keyFile || !path || (command == "sign" && !identifier)) return usage();
  auto key = Key::fromPemFile(*keyFile);
  if (!key) return fail(key.error().message);
  if (command == "sign") {
    auto signedManifest = platform::codesign::signPath(*path, *identifier, *key);
    if (!signedManifest) return fail(fmt::format("{}: {}", *path, signedManifest.error().message));
    return 0;
  }
  auto checked = platform::codesign::verifyPath(*path, *key, identifier ? std::optional<std::string_view>(*identifier) : std::nullopt);
  if (!checked) return fail(fmt::format("{}: {}", *path, checked.error().message));
  fmt::print("{}: valid, identifier {}, team {}\n", *path, checked->identifier, checked->teamIdentifier);
  return 0;
}
