// An HTTP server on 127.0.0.1, on a port of its own choosing, for the tests of the clients that
// speak HTTP. It records every request it answers.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::http::testing {

struct Received {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
};

class TestServer {
 public:
  TestServer() {
    // Plain SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let two
    // tests share a port.
    server_.set_socket_options([](int socket) {
      int yes = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from the bind on, so requests made before the thread runs just wait.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // `stop` only reaches a server whose loop has begun: wait for it, so a test that ends at once
    // still shuts the server down.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Handlers call this first, so a request is on record before its answer leaves.
  void record(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    received_.push_back(Received{request.method, request.path, request.body, request.headers});
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// A port on 127.0.0.1 where nothing listens: bound for a moment, then released.
inline int refusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace platform::http::testing
