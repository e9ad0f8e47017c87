#pragma once

// Ports for tests that start real servers on 127.0.0.1.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "TestServer.h"

namespace agent::testing {

// A port where nothing listens right now.
inline std::uint16_t freePort() { return static_cast<std::uint16_t>(platform::http::testing::refusedPort()); }

// A socket that holds a port for the test's life. Programs the test starts do not inherit it, so
// the port is free again once the test closes it.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  HeldPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd, 1);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

}  // namespace agent::testing
