#pragma once

// Whose program is at the other end of a local TCP connection. Both ends of a connection to
// 127.0.0.1 are sockets of this machine, and the kernel knows the user that made each one: the
// agent asks it about the peer's socket (socket diagnostics over netlink, or /proc/net/tcp when
// netlink is unavailable) before it reads a byte, and serves only its own user.

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace agent {

class PeerUsers {
 public:
  PeerUsers();
  ~PeerUsers();
  PeerUsers(const PeerUsers&) = delete;
  PeerUsers& operator=(const PeerUsers&) = delete;

  // The user that owns the socket at the other end of the connected IPv4 TCP socket `fd`; none
  // when it cannot be told (the peer is not on this machine, or has gone).
  std::optional<uid_t> peerUser(int fd);
  // The same for a connection known by its two ends, as a server library that hides its sockets
  // reports them: `local` is this side's address and port, `peer` the other side's.
  std::optional<uid_t> peerUser(const sockaddr_in& local, const sockaddr_in& peer);

 private:
  int netlink_ = -1;
};

// The same from a /proc/net/tcp table: the uid of the entry whose local end is `peer` and whose
// remote end is `local` (addresses and ports in network order).
std::optional<uid_t> peerUserFromTable(const std::filesystem::path& table, std::uint32_t peerAddress,
                                       std::uint16_t peerPort, std::uint32_t localAddress, std::uint16_t localPort);

// Lets one line of a kind through per `interval` and counts those it held back, so that a flood
// of refused connections costs the log a line a minute, not a line each. Used on one thread.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // The line to write now, followed by how many were held back since the last one; nothing while
  // the interval since the last written line runs.
  std::optional<std::string> pass(const std::string& line, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::size_t heldBack_ = 0;
};

}  // namespace agent
