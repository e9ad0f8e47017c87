// A Mosquitto broker of one test's own: a TLS listener on 127.0.0.1 with a port the test picks,
// a certificate made for the test (which is also the clients' trust anchor), a configuration
// written by the test with the settings the README asks of a transfers' broker, no persistence and
// a log file. Stopped, by its pid, when the value goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::nexal::testing {

class Mosquitto {
 public:
  static constexpr const char* kProgram = "/usr/sbin/mosquitto";
  // The README's max_packet_size: 1 KiB below the largest packet the transfer's clients take
  // (4 MiB + 64 KiB), room for what the broker lets in beyond it and adds when it forwards.
  static constexpr std::uint32_t kMaxPacketSize = 4258816;

  // `host` is the address it listens on (its certificate names it); `prefix` runs it through
  // another program first (for example "ip netns exec <name>").
  explicit Mosquitto(std::filesystem::path folder, std::string host = "127.0.0.1", std::vector<std::string> prefix = {})
      : folder_(std::move(folder)), host_(std::move(host)), prefix_(std::move(prefix)) {
    std::filesystem::create_directories(folder_);
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                             " -subj /CN=" + host_ + " -addext subjectAltName=IP:" + host_ + " -keyout '" +
                             (folder_ / "broker.key").string() + "' -out '" + caFile().string() + "' 2>/dev/null";
    certified_ = std::system(make.c_str()) == 0;
  }
  ~Mosquitto() { stop(); }
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  static bool installed() { return ::access(kProgram, X_OK) == 0; }
  std::filesystem::path caFile() const { return folder_ / "broker.crt"; }
  std::filesystem::path logFile() const { return folder_ / "broker.log"; }
  // How many lines of its log hold `text`.
  std::size_t logged(const std::string& text) const {
    std::ifstream in(logFile());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  int port() const { return port_; }
  std::string host() const { return host_; }
  // Leaves the packet limit out of the configuration, as a broker set up without it would: only
  // for the test of what the clients' own limit still does there.
  void withoutPacketLimit() { packetLimit_ = false; }
  std::string url() const { return "mqtts://" + host_ + ":" + std::to_string(port_); }

  // Starts the broker (on the same port when it ran before) and waits until it accepts.
  bool start() {
    if (!certified_) return false;
    if (port_ == 0) port_ = freePort();
    std::ofstream(folder_ / "mosquitto.conf")
        << "listener " << port_ << " " << host_ << "\n"
        << "protocol mqtt\n"
        << "allow_anonymous true\n"
        << "persistence false\n"
        // As the README asks of a transfers' broker: no Nagle stalls on its side either, and no
        // packet larger than the clients take (a larger retained message would replace an offer
        // and reach nobody; the broker refuses it and drops its sender's connection instead).
        << "set_tcp_nodelay true\n"
        << (packetLimit_ ? "max_packet_size " + std::to_string(kMaxPacketSize) + "\n" : std::string())
        // Notices and worse (among them each message it drops for a client), and subscriptions.
        << "log_dest file " << logFile().string() << "\n"
        << "log_type error\nlog_type warning\nlog_type notice\nlog_type subscribe\n"
        // Started by root it would drop to the "mosquitto" user, who cannot read the test's files.
        << "user " << ::getpwuid(::getuid())->pw_name << "\n"
        << "cafile " << caFile().string() << "\n"
        << "certfile " << caFile().string() << "\n"
        << "keyfile " << (folder_ / "broker.key").string() << "\n";
    const std::string config = (folder_ / "mosquitto.conf").string();
    std::vector<std::string> args = prefix_;
    args.insert(args.end(), {kProgram, "-c", config});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Its standard error goes nowhere (a warning when started by root).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    // Polls the port: the broker has no readiness signal of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
  }
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path folder_;
  std::string host_;
  std::vector<std::string> prefix_;
  bool certified_ = false;
  bool packetLimit_ = true;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace platform::nexal::testing
