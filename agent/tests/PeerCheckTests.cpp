// The user at the other end of a local connection, as the kernel tells it, and the server that
// serves only its own user.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "Ports.h"
#include "agent/HttpServer.h"
#include "agent/PeerCheck.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// A listener on 127.0.0.1 and the accepted end of one connection to it made by `connectAs`
// (this process, or a child that first becomes `uid`).
struct Accepted {
  // Declared first, so it is closed last, after the destructor body has ended the connection and
  // the child.
  testing::HeldPort listener;
  int accepted = -1;
  int mine = -1;
  // Stays -1 when no other user is asked for. The destructor must test for a positive value, since
  // kill with -1 would signal every process this user may signal.
  pid_t child = -1;

  explicit Accepted(std::optional<uid_t> uid = std::nullopt) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!uid) {
      // Connecting before accepting works on one thread because the kernel completes the
      // connection from the listen queue.
      mine = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(mine, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      // The child writes one byte here after its connect call, and the parent waits for it before
      // it accepts.
      int ready[2];
      if (::pipe(ready) != 0) return;
      child = ::fork();
      if (child == 0) {
        // The group changes first: once the user is no longer root, the process may not change its
        // group.
        if (::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0) ::_exit(1);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // After this byte the child pauses with its socket open, so the connection still has an
        // owner to look up until the destructor kills the child.
        char byte = 0;
        (void)::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
      }
      char byte = 0;
      (void)::read(ready[0], &byte, 1);
      ::close(ready[0]);
      ::close(ready[1]);
    }
    accepted = ::accept(listener.fd, nullptr, nullptr);
  }
  ~Accepted() {
    if (accepted >= 0) ::close(accepted);
    if (mine >= 0) ::close(mine);
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
};

TEST(PeerCheckTest, TheKernelNamesThePeersUser) {
  PeerUsers users;
  Accepted own;
  EXPECT_EQ(users.peerUser(own.accepted), ::getuid());
  // Only root can become another user, so an ordinary run checks its own connection and then
  // reports a skip.
  if (::getuid() != 0) GTEST_SKIP() << "another user's connection needs root to make";
  Accepted other(65534);
  EXPECT_EQ(users.peerUser(other.accepted), 65534u);
}

TEST(PeerCheckTest, ReadsTheTcpTable) {
  const fs::path table = fs::temp_directory_path() / ("peer-table-" + std::to_string(::getpid()));
  // Row 1 is the peer's end and row 2 the server's end of the same connection. Taking the user
  // from the wrong row would give 1000 instead of 1001. The temporary stream closes at the end of
  // this statement, so the table is complete before it is read.
  std::ofstream(table)
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
         "   0: 0100007F:D0FA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
         "   1: 0100007F:A1B2 0100007F:D0FA 01 00000000:00000000 00:00000000 00000000  1001        0 2 1 0\n"
         "   2: 0100007F:D0FA 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n";
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  // The peer's address and port come first, in network byte order, while the table prints ports as
  // plain hex: A1B2 is 41394.
  EXPECT_EQ(peerUserFromTable(table, loopback, htons(0xA1B2), loopback, htons(0xD0FA)), 1001u);
  // One port off matches no row and gives no user at all, rather than 0, which would mean root.
  EXPECT_EQ(peerUserFromTable(table, loopback, htons(0xA1B3), loopback, htons(0xD0FA)), std::nullopt);
  fs::remove(table);
}

// The server asks before it reads anything: another user's request is never handed over.
TEST(PeerCheckTest, TheServerServesOnlyItsOwnUser) {
  if (::getuid() != 0) GTEST_SKIP() << "another user's connection needs root to make";
  auto users = std::make_shared<PeerUsers>();
  std::atomic<int> refused = 0;
  HttpWebServer::Options options;
  // The callback shares ownership of users, while refused is taken by reference and must outlive
  // the server, so it is declared before it.
  options.admit = [users, &refused](int fd) {
    const bool own = users->peerUser(fd) == ::getuid();
    if (!own) ++refused;
    return own;
  };
  HttpWebServer server(options);
  const std::uint16_t port = testing::freePort();
  std::atomic<int> handed = 0;
  ASSERT_TRUE(server.start(port, {*URL::parse("http://127.0.0.1:47810")}, [&](Request request) {
    ++handed;
    request.handleUrlRequest().failure("answered");
  }));
  // Both users send this same text, so only the user differs. "Connection: close" has the server
  // end the connection after its answer, which the last recv relies on.
  const std::string request = "GET /sign HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nOrigin: http://127.0.0.1:47810\r\nConnection: close\r\n\r\n";
  // Another user's request: the connection closes with no answer.
  const pid_t child = ::fork();
  // The exit code tells the parent what happened: 2 for no change of user, 3 for no connection, 4
  // for an answer received, 0 for none.
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[256];
    // A close gives 0 and a reset gives -1; both count as no answer.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::_exit(n > 0 ? 4 : 0);
  }
  // If waitpid fails, this value stays and does not read as a normal exit, so the check below
  // fails.
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(handed.load(), 0);
  // Our own request is served.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[1024];
  // Reads until the buffer is full or the server closes, so an answer sent in several parts is
  // still seen whole.
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_WAITALL);
  ::close(fd);
  EXPECT_NE(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0).find("answered"), std::string::npos);
  EXPECT_EQ(handed.load(), 1);
}

// The first refusal is written; those within the interval after it are counted and named with
// the next line written.
TEST(LogThrottleTest, OneLinePerIntervalWithTheCountHeldBack) {
  using namespace std::chrono_literals;
  LogThrottle throttle(60s);
  const auto start = std::chrono::steady_clock::time_point() + 1h;
  EXPECT_EQ(throttle.pass("refused", start), "refused");
  EXPECT_EQ(throttle.pass("refused", start + 1s), std::nullopt);
  EXPECT_EQ(throttle.pass("refused", start + 59s), std::nullopt);
  // Exactly 60 s after the last written line is enough to write again. The two calls at 1 s and 59
  // s were held back, hence "2 more".
  EXPECT_EQ(throttle.pass("refused", start + 60s), "refused (2 more like it since the last such line)");
  // The count started again with the line at 60 s and nothing was held back since, so the text is
  // plain.
  EXPECT_EQ(throttle.pass("refused", start + 200s), "refused");
}

}  // namespace
}  // namespace agent
