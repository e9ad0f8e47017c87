/*
 * Finds the user that owns the other end of an IPv4 TCP connection on this machine, and thins out
 * repeated log lines. A descriptor's two ends are read, then swapped to look up the peer's own
 * socket, first by a netlink query to the kernel and, when that gives no usable reply, in the text
 * table under /proc. An empty result means that the user is not known. The log throttle keeps its
 * own state and takes no part in the lookup.
 */
#include "agent/PeerCheck.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace agent {

// A socket that could not be opened leaves a negative descriptor, which is tolerated: lookups then
// go straight to the table and the destructor closes nothing.
PeerUsers::PeerUsers() : netlink_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

PeerUsers::~PeerUsers() {
  if (netlink_ >= 0) ::close(netlink_);
}

std::optional<uid_t> PeerUsers::peerUser(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  return peerUser(local, peer);
}

std::optional<uid_t> PeerUsers::peerUser(const sockaddr_in& local, const sockaddr_in& peer) {
  if (netlink_ >= 0) {
    // One exact lookup of the peer's socket: its local end is our peer, its remote end is us.
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel answers for this one socket or with an error, so one recv is
    // enough.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
      alignas(nlmsghdr) std::array<char, 8192> buffer{};
      const ssize_t n = ::recv(netlink_, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data());
        if (NLMSG_OK(reply, static_cast<unsigned>(n)) && reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
          return static_cast<uid_t>(diag->idiag_uid);
        }
        // An error reply: the peer's socket is not known (gone, or not on this machine).
        if (NLMSG_OK(reply, static_cast<unsigned>(n)) && reply->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      }
    }
  }
  // Reached when there is no netlink socket, the send or receive fails, or the reply is neither a
  // full socket record nor an error.
  return peerUserFromTable("/proc/net/tcp", peer.sin_addr.s_addr, peer.sin_port, local.sin_addr.s_addr, local.sin_port);
}

std::optional<uid_t> peerUserFromTable(const std::filesystem::path& table, std::uint32_t peerAddress,
                                       std::uint16_t peerPort, std::uint32_t localAddress, std::uint16_t localPort) {
  // Addresses are written as the 32-bit value in host order in hex, ports as hex numbers.
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%08X:%04X %08X:%04X", peerAddress, ntohs(peerPort), localAddress, ntohs(localPort));
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localEnd, remoteEnd, state, queues, timer, retransmits;
    uid_t uid = 0;
    // The two queue sizes are joined by a colon, as are the timer's two parts, so each pair is
    // read as one word. A row that does not parse as far as the user is skipped.
    if (!(fields >> slot >> localEnd >> remoteEnd >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (localEnd + " " + remoteEnd == wanted) return uid;
  }
  return std::nullopt;
}

std::optional<std::string> LogThrottle::pass(const std::string& line, std::chrono::steady_clock::time_point now) {
  // last_ moves only when a line passes, so a steady stream still gets a line out each interval.
  // With an interval of 60 seconds and lines at 0, 10, 20 and 60, the first passes, two are
  // counted, and the last goes out with a count of 2. The lines' texts are not compared.
  if (last_ && now - *last_ < interval_) {
    ++heldBack_;
    return std::nullopt;
  }
  last_ = now;
  std::string written = line;
  if (heldBack_ > 0) written += " (" + std::to_string(heldBack_) + " more like it since the last such line)";
  heldBack_ = 0;
  return written;
}

}  // namespace agent
