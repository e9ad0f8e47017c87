#include "installer/PrivilegedHelperClient.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <thread>
#include <vector>

#include "installer/InstallerLog.h"
#include "platform/dispatch/Queues.h"
#include "shared/install/HelperProtocol.h"

namespace installer {

using platform::log::LogType;

namespace {

constexpr std::string_view kReplyFailure = "Failed to get reply from helper: ";

// One open socket to the helper and the completions waiting for its answers, oldest first.
struct Connection {
  explicit Connection(int fd) : fd(fd) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  std::deque<std::function<void(bool)>> pending;  // guarded by the client's mutex
  bool lost = false;                              // guarded by the client's mutex
};

std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The socket may be used only when it and its folder belong to `owner`, the folder is not
// writable by others, and neither is reached through a link.
std::expected<void, std::string> checkSocketPlace(const std::string& socketPath, uid_t owner) {
  const std::filesystem::path socket(socketPath);
  struct stat folder {};
  if (::lstat(socket.parent_path().c_str(), &folder) != 0) return std::unexpected(errnoText("socket folder"));
  if (!S_ISDIR(folder.st_mode)) return std::unexpected("socket folder is not a folder: " + socket.parent_path().string());
  if (folder.st_uid != owner) return std::unexpected("socket folder has another owner: " + socket.parent_path().string());
  if ((folder.st_mode & S_IWOTH) != 0) return std::unexpected("socket folder is writable by others: " + socket.parent_path().string());
  struct stat file {};
  if (::lstat(socketPath.c_str(), &file) != 0) return std::unexpected(errnoText("helper socket"));
  if (!S_ISSOCK(file.st_mode)) return std::unexpected("not a socket: " + socketPath);
  if (file.st_uid != owner) return std::unexpected("helper socket has another owner: " + socketPath);
  return {};
}

std::expected<void, std::string> checkPeer(int fd, uid_t owner) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::unexpected(errnoText("peer credentials"));
  if (credentials.uid != owner) return std::unexpected("helper runs as uid " + std::to_string(credentials.uid));
  return {};
}

}  // namespace

struct PrivilegedHelperClient::Core : std::enable_shared_from_this<Core> {
  explicit Core(Options options) : options(std::move(options)) {}

  Options options;
  // Serialises every access to the connection: from the installing thread, the reply thread and
  // the main thread.
  mutable std::mutex mutex;
  std::shared_ptr<Connection> connection;
  std::vector<std::thread> readers;
  bool closing = false;

  // The current connection, made when there is none. Called with the mutex held.
  std::expected<std::shared_ptr<Connection>, std::string> helperConnection() {
    if (connection) return connection;
    if (closing) return std::unexpected(std::string("client is closing"));
    if (auto place = checkSocketPlace(options.socketPath, options.requiredOwner); !place) return std::unexpected(place.error());
    auto fd = shared::connectToHelper(options.socketPath);
    if (!fd) return std::unexpected(fd.error().message);
    auto made = std::make_shared<Connection>(*fd);
    if (auto peer = checkPeer(made->fd, options.requiredOwner); !peer) return std::unexpected(peer.error());
    connection = made;
    readers.emplace_back([weak = weak_from_this(), made] { readReplies(weak, made); });
    return made;
  }

  // Runs on the connection's own thread: hands each answer to the oldest waiting completion, and
  // on the first error, end of file or message outside the protocol fails every waiting
  // completion once and drops the connection.
  static void readReplies(const std::weak_ptr<Core>& weak, const std::shared_ptr<Connection>& connection) {
    std::string reason;
    for (;;) {
      auto body = shared::readFrame(connection->fd);
      if (!body) {
        reason = body.error().message;
        break;
      }
      auto reply = shared::parseReply(*body);
      if (!reply) {
        reason = reply.error().message;
        break;
      }
      std::function<void(bool)> completion;
      if (auto core = weak.lock()) {
        std::lock_guard lock(core->mutex);
        if (!connection->pending.empty()) {
          completion = std::move(connection->pending.front());
          connection->pending.pop_front();
        }
      }
      if (!completion) {
        reason = "an answer nobody asked for";
        break;
      }
      completion(*reply);
    }
    ::shutdown(connection->fd, SHUT_RDWR);

    auto core = weak.lock();
    if (!core) return;
    std::deque<std::function<void(bool)>> failed;
    {
      std::lock_guard lock(core->mutex);
      connection->lost = true;
      failed.swap(connection->pending);
    }
    for (auto& completion : failed) {
      log(LogType::error, std::string(kReplyFailure) + reason);
      completion(false);
    }
    // The loss is handled on the main queue; the next call makes a new connection.
    core->options.postToMain([weak, connection] {
      auto held = weak.lock();
      if (!held) return;
      log(LogType::standard, "Helper XPC connection was invalidated");
      std::lock_guard lock(held->mutex);
      if (held->connection == connection) held->connection.reset();
    });
  }
};

PrivilegedHelperClient::PrivilegedHelperClient(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

PrivilegedHelperClient::~PrivilegedHelperClient() {
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(core_->mutex);
    core_->closing = true;
    if (core_->connection) ::shutdown(core_->connection->fd, SHUT_RDWR);
    readers.swap(core_->readers);
  }
  for (auto& reader : readers) {
    if (reader.get_id() == std::this_thread::get_id()) {
      reader.detach();
    } else if (reader.joinable()) {
      reader.join();
    }
  }
}

std::shared_ptr<PrivilegedHelperClient> PrivilegedHelperClient::shared() {
  static const auto client = [] {
    std::string prefix;
#ifdef CORVANE_TEST_HOOKS
    if (const char* root = std::getenv("CORVANE_ROOT_PREFIX")) prefix = root;
#endif
    Options options;
    options.socketPath = shared::helperSocketPath(prefix);
    options.requiredOwner = 0;
    options.postToMain = [](std::function<void()> work) { platform::dispatch::mainQueue()->post(std::move(work)); };
    // Never destroyed: the reply thread may still be delivering when the program ends.
    return std::shared_ptr<PrivilegedHelperClient>(new PrivilegedHelperClient(std::move(options)),
                                                   [](PrivilegedHelperClient*) {});
  }();
  return client;
}

void PrivilegedHelperClient::installApp(const std::string& path, std::function<void(bool)> completion) {
  std::shared_ptr<Connection> connection;
  std::string failure;
  {
    std::lock_guard lock(core_->mutex);
    auto made = core_->helperConnection();
    if (made) {
      connection = *made;
      if (connection->lost) {
        failure = "connection lost";
      } else {
        connection->pending.push_back(completion);
        auto written = shared::writeFrame(connection->fd, shared::encodeRequest(shared::InstallAppRequest{path}));
        // A failed write ends the connection: its reply thread then fails this completion once.
        if (!written) ::shutdown(connection->fd, SHUT_RDWR);
        return;
      }
    } else {
      failure = made.error();
    }
  }
  log(LogType::error, std::string(kReplyFailure) + failure);
  completion(false);
}

void PrivilegedHelperClient::removeHelper(const std::string& path) {
  std::string failure;
  {
    std::lock_guard lock(core_->mutex);
    auto made = core_->helperConnection();
    if (!made) {
      failure = made.error();
    } else if (auto written = shared::writeFrame((*made)->fd, shared::encodeRequest(shared::RemoveHelperRequest{path})); !written) {
      failure = written.error().message;
    } else {
      return;
    }
  }
  log(LogType::error, std::string(kReplyFailure) + failure);
}

bool PrivilegedHelperClient::hasConnection() const {
  std::lock_guard lock(core_->mutex);
  return core_->connection != nullptr;
}

}  // namespace installer
