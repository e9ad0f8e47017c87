// The helper's check of the process on the other end of a connection.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "ClientChecks.h"
#include "helper/daemon/PrivilegedHelper.h"
#include "platform/codesign/CodeSign.h"
#include "platform/foundation/BoundedFile.h"
#include "platform/foundation/UniqueFd.h"
#include "shared/install/HelperProtocol.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace helper::daemon {
namespace {

using platform::foundation::UniqueFd;
using Clock = std::chrono::steady_clock;

// Bounds on what a client's process can make root read: its status (whose "Groups:" line alone
// can run to hundreds of kilobytes) and its environment.
constexpr std::size_t kMaxStatusSize = 1u << 20;
constexpr std::size_t kMaxEnvironmentSize = 16u << 20;

std::optional<std::string> readBounded(const std::string& path, std::size_t limit) {
  auto text = platform::foundation::readRegularFile(path, limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The "TracerPid:" field of /proc/<pid>/status; nothing when absent.
std::optional<long> tracerPid(std::string_view status) {
  constexpr std::string_view field = "TracerPid:";
  const auto at = status.find(field);
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtol(std::string(status.substr(at + field.size(), 32)).c_str(), nullptr, 10);
}

bool loaderHooksSet(std::string_view environment) {
  while (!environment.empty()) {
    const auto end = environment.find('\0');
    const auto entry = environment.substr(0, end);
    if (entry.starts_with("LD_PRELOAD=") || entry.starts_with("LD_AUDIT=")) return true;
    if (end == std::string_view::npos) break;
    environment.remove_prefix(end + 1);
  }
  return false;
}

// Whether the bytes readable through `fd` are exactly the signed entry. Reads at most one byte
// more than the entry's size, and stops (false) once `deadline` has passed.
bool matchesEntry(int fd, const platform::codesign::Entry& entry, Clock::time_point deadline) {
  if (entry.type != platform::codesign::EntryType::file) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
  std::uint64_t size = 0;
  char buffer[1 << 16];
  off_t offset = 0;
  while (size <= entry.size) {
    if (Clock::now() > deadline) return false;
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    offset += got;
    size += static_cast<std::uint64_t>(got);
    if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got)) != 1) return false;
  }
  platform::codesign::Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) return false;
  return size == entry.size && digest == entry.sha256;
}

bool stillRunning(int pidfd) {
  pollfd process{pidfd, POLLIN, 0};
  return ::poll(&process, 1, 0) == 0;
}

}  // namespace

bool PrivilegedHelper::verifyClient(int connection) {
  return verifyClient(connection, Clock::now() + environment_.clientCheckTime);
}

bool PrivilegedHelper::verifyClient(int connection, Clock::time_point deadline) {
  // Only a client that passes is logged as checked: any local user can connect and close in a
  // loop, and each refusal goes through the limiter, under the peer's uid.
  ucred credentials{};
  socklen_t size = sizeof credentials;
  const bool identified = ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
  const uid_t user = identified ? credentials.uid : static_cast<uid_t>(-1);
  auto refuse = [this, user](std::string_view reason) {
    this->refuse(user, std::string(reason));
    return false;
  };
  auto late = [deadline] { return Clock::now() > deadline; };

  // The peer, pinned: a pidfd names this very process, so a pid reused after it ends is caught
  // by the last test below.
  if (!identified || credentials.pid <= 0) return refuse("could not copy security code");
  int peer = -1;
  socklen_t peerSize = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &peer, &peerSize) != 0) {
    peer = static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0));
  }
  UniqueFd pidfd(peer);
  if (!pidfd) return refuse("could not copy security code");

  // Its program, held open: the bytes checked below are the ones it runs.
  const std::string proc = "/proc/" + std::to_string(credentials.pid);
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink(proc + "/exe", error);
  UniqueFd program(::open((proc + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (error || !program || !executable.is_absolute() || executable.string().ends_with(" (deleted)") ||
      !executable.has_parent_path() || executable.parent_path() == executable.root_path()) {
    return refuse("could not copy static security code");
  }
  const std::string bundle = executable.parent_path().string();

  // The bundle is the client's to shape: its manifest may be a FIFO, a link or endless.
  const auto manifestText = readBounded(bundle + "/" + std::string(platform::codesign::kManifestPath),
                                        platform::codesign::kMaxManifestSize);
  if (!manifestText || !platform::codesign::parseManifest(*manifestText)) {
    return refuse("could not get signing information");
  }

  const auto status = readBounded(proc + "/status", kMaxStatusSize);
  const auto environment = readBounded(proc + "/environ", kMaxEnvironmentSize);
  const auto tracer = status ? tracerPid(*status) : std::nullopt;
  if (!status || !environment || !tracer) return refuse("could not get signing flags");

  // A traced or preloaded process could run other code than it was signed with. Only honest
  // callers are filtered here: a preload can blank its own variable before it connects, so each
  // request is checked on its own.
  if (*tracer != 0 || loaderHooksSet(*environment)) return refuse("code signing requirements not met");

  auto key = platform::codesign::Key::fromPem(environment_.trustedPublicKeyPem);
  if (!key) return refuse("could not create requirement");

  if (late()) return refuse(ClientChecks::kTimedOut);
  auto manifest = platform::codesign::verifyPath(bundle, *key, shared::kInstallerIdentifier);
  if (late()) return refuse(ClientChecks::kTimedOut);
  if (!manifest) return refuse("invalid client");
  const auto* entry = manifest->find(executable.filename().string());
  if (!entry) return refuse("invalid client");
  const bool matches = matchesEntry(program.get(), *entry, deadline);
  if (late()) return refuse(ClientChecks::kTimedOut);
  if (!matches || !stillRunning(pidfd.get())) return refuse("invalid client");
  log(shared::InstallLogType::standard, "Verifying client signature");
  return true;
}

}  // namespace helper::daemon
