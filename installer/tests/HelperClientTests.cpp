/*
 * Drives the installer's helper client over a real Unix socket against a scripted server thread,
 * and checks its answers, its log lines and the number of connections it makes. Requests pass
 * through the real framing and parsing, and the server records each one before it answers. Work
 * that the client posts to the main queue is held in a test loop, so a test can look at the client
 * before and after the loss of a connection is handled. The server must be listening before a
 * request is made, and the client must be built before the first install call.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestHome.h"
#include "installer/PrivilegedHelperClient.h"
#include "platform/dispatch/VirtualTimeLoop.h"
#include "shared/install/HelperProtocol.h"

namespace {

using namespace std::chrono_literals;

// What the fake helper does with each installApp request, in turn.
enum class Answer { yes, no, hangUp, oversized, truncated, notJson, wrongShape };

// A helper stand-in on a Unix socket: it reads requests with the real protocol and answers from
// a script. Connections are served one after another.
class FakeHelper {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns, even if accept4 has not been reached yet.
  FakeHelper(const std::string& socketPath, std::vector<Answer> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the array is copied, and the address starts zeroed, so the path
    // stays null-terminated.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread may be blocked in accept4 or in a read, and shutting down both sockets wakes it
  // from either. The listener is closed only after the join, so the thread never calls accept4 on
  // a descriptor number that has been given to something else.
  ~FakeHelper() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      // Only a shutdown here: closing the connection is left to serve(), so it is closed once.
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
  }

  int accepted() const { return accepted_.load(); }
  std::vector<shared::HelperRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `count` requests have arrived.
  bool waitForRequests(std::size_t count) {
    // Returns false if the count is not reached within five seconds, so a lost request fails the
    // test and does not hang it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return requests_.size() >= count; });
  }

 private:
  // Runs on the server thread until accept4 fails, which is how the destructor ends it. A second
  // client waits in the listen backlog until the first connection is over.
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      {
        std::lock_guard lock(mutex_);
        current_ = fd;
      }
      serveConnection(fd);
      {
        // Cleared before the close, so the destructor cannot shut down a descriptor number that
        // has already been released.
        std::lock_guard lock(mutex_);
        current_ = -1;
      }
      ::close(fd);
    }
  }

  // Returning ends the connection, since serve() then closes it. That happens at the client's end
  // of stream, on a request that does not parse, and after the answers that break off.
  void serveConnection(int fd) {
    for (;;) {
      auto body = shared::readFrame(fd);
      if (!body) return;
      auto request = shared::parseRequest(*body);
      if (!request) return;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      changed_.notify_all();
      // Only installApp is answered. A removeHelper request is recorded, gets no reply and uses up
      // no script entry.
      if (!std::holds_alternative<shared::InstallAppRequest>(*request)) continue;
      // The position in the script carries over from one connection to the next. With {hangUp,
      // yes}, the first connection is dropped and the request on the second one gets true.
      // Requests past the end of the script get yes.
      const Answer answer = next_ < script_.size() ? script_[next_++] : Answer::yes;
      switch (answer) {
        case Answer::yes: (void)shared::writeFrame(fd, shared::encodeReply(true)); break;
        case Answer::no: (void)shared::writeFrame(fd, shared::encodeReply(false)); break;
        case Answer::hangUp: return;
        case Answer::oversized: (void)::write(fd, "\xff\xff\xff\xff", 4); return;
        // The length is given as 8 because the literal begins with zero bytes. Four bytes of body
        // follow the first four, and then the connection closes in the middle of the frame.
        case Answer::truncated: (void)::write(fd, "\0\0\0\x20{\"re", 8); return;
        // From here the frames are complete and the server keeps the connection open, so it is the
        // client that has to give the connection up. The next connection is served only once it
        // has done so.
        case Answer::notJson: (void)shared::writeFrame(fd, "not json"); break;
        case Answer::wrongShape: (void)shared::writeFrame(fd, R"({"reply":"yes"})"); break;
      }
    }
  }

  // script_ and next_ are used by the server thread alone once it runs. mutex_ guards current_ and
  // requests_, which the test's thread also touches.
  std::vector<Answer> script_;
  std::size_t next_ = 0;
  int listener_ = -1;
  int current_ = -1;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<shared::HelperRequest> requests_;
  std::thread thread_;
};

// A root prefix from mkdtemp holding the helper's socket folder, owned by us and not writable by
// others, and a client on it whose main queue is a test loop.
class HelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-client-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    prefix_ = pattern;
    ASSERT_FALSE(prefix_.empty());
    ASSERT_NE(prefix_, "/");
    // The folder modes made here depend on the umask, so the mode of the last folder is set
    // explicitly afterwards.
    std::filesystem::create_directories(prefix_ + "/run/corvane");
    ::chmod((prefix_ + "/run/corvane").c_str(), 0755);
    socketPath_ = shared::helperSocketPath(prefix_);
  }
  void TearDown() override {
    // The client goes first, while its socket folder and the loop it posts to still exist.
    client_.reset();
    std::filesystem::remove_all(prefix_);
  }

  // Builds a new client in place of the last one, so a reference returned earlier is dead after
  // the next call. Passing another owner makes the client demand a uid that the test's files do
  // not have.
  installer::PrivilegedHelperClient& client(uid_t owner = ::getuid()) {
    installer::PrivilegedHelperClient::Options options;
    options.socketPath = socketPath_;
    options.requiredOwner = owner;
    // Posted work only queues up here; nothing of it runs until a test runs the loop.
    options.postToMain = [this](std::function<void()> work) { loop_.post(std::move(work)); };
    client_ = std::make_unique<installer::PrivilegedHelperClient>(std::move(options));
    return *client_;
  }

  // Asks installApp and waits for its completions; records every call.
  std::vector<bool> install(const std::string& path) {
    // Shared with the completion, so one that comes after the five-second wait still writes to
    // live memory. On a timeout the returned list is empty and matches no expected value.
    auto results = std::make_shared<Results>();
    client_->installApp(path, [results](bool value) {
      std::lock_guard lock(results->mutex);
      results->values.push_back(value);
      results->changed.notify_all();
    });
    std::unique_lock lock(results->mutex);
    results->changed.wait_for(lock, 5s, [&] { return !results->values.empty(); });
    // The lock is released during the pause because a second completion would need it to record
    // its value.
    lock.unlock();
    // A second call of the same completion would come at once from the same thread.
    std::this_thread::sleep_for(5ms);
    lock.lock();
    return results->values;
  }

  struct Results {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> values;
  };

  std::string prefix_;
  std::string socketPath_;
  platform::dispatch::VirtualTimeLoop loop_;
  std::unique_ptr<installer::PrivilegedHelperClient> client_;
  LogCapture log_;
};

// A refusal is an ordinary answer: it leaves the connection open for the next request and logs
// nothing, just like a success.
TEST_F(HelperClientTest, AnswersArriveOnOneConnection) {
  FakeHelper helper(socketPath_, {Answer::yes, Answer::no});
  client();
  EXPECT_EQ(install("/x/Corvane.app"), std::vector<bool>{true});
  EXPECT_EQ(install("/x/Corvane.app"), std::vector<bool>{false});
  EXPECT_EQ(helper.accepted(), 1);
  EXPECT_TRUE(client_->hasConnection());
  EXPECT_EQ(helper.requests(), (std::vector<shared::HelperRequest>{shared::InstallAppRequest{"/x/Corvane.app"},
                                                                   shared::InstallAppRequest{"/x/Corvane.app"}}));
  EXPECT_EQ(log_.sink->lines(), std::vector<std::string>{});
}

TEST_F(HelperClientTest, RemoveHelperIsSentWithoutWaiting) {
  FakeHelper helper(socketPath_, {});
  client().removeHelper("/x/Corvane_Installer.app");
  // No completion tells when the request has arrived, so the test waits on the server's side
  // before comparing.
  ASSERT_TRUE(helper.waitForRequests(1));
  EXPECT_EQ(helper.requests(), (std::vector<shared::HelperRequest>{shared::RemoveHelperRequest{"/x/Corvane_Installer.app"}}));
}

// Every way a connection can end before its answer: one false, one log line, and the loss
// handled on the main queue.
TEST_F(HelperClientTest, ALostOrGarbledAnswerCompletesFalseOnce) {
  const std::vector<std::pair<Answer, const char*>> cases = {{Answer::hangUp, "hang up"},
                                                             {Answer::oversized, "oversized"},
                                                             {Answer::truncated, "truncated"},
                                                             {Answer::notJson, "not JSON"},
                                                             {Answer::wrongShape, "not the protocol"}};
  for (const auto& [answer, name] : cases) {
    SCOPED_TRACE(name);
    log_.sink->clear();
    // The second entry answers the request made after the loss, on the new connection.
    FakeHelper helper(socketPath_, {answer, Answer::yes});
    client();
    EXPECT_EQ(install("/x/Corvane.app"), std::vector<bool>{false});
    auto lines = log_.sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Failed to get reply from helper: ")) << lines[0];
    EXPECT_EQ(log_.sink->entries()[0].type, platform::log::LogType::error);

    // The invalidation is logged and the connection dropped only when the main queue runs.
    ASSERT_TRUE(loop_.waitForTask(std::chrono::seconds(5)));
    EXPECT_TRUE(client_->hasConnection());
    loop_.runUntilIdle();
    EXPECT_EQ(log_.sink->lines().back(), "Helper XPC connection was invalidated");
    EXPECT_FALSE(client_->hasConnection());

    // The next call makes a new connection.
    EXPECT_EQ(install("/x/Corvane.app"), std::vector<bool>{true});
    EXPECT_EQ(helper.accepted(), 2);
    // The socket file outlives its descriptor, and bind fails on a path that exists, so it is
    // removed before the next case binds the same path.
    client_.reset();
    std::filesystem::remove(socketPath_);
  }
}

// The server would answer yes in each case, so a false result with no accepted connection shows
// that the client refused before connecting.
TEST_F(HelperClientTest, AnUntrustedSocketIsNeverUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& socket)> spoil;
    bool otherOwner;
  };
  const std::vector<Case> cases = {
      {"socket owned by another uid", [](const std::string&, const std::string& socket) { ASSERT_EQ(::lchown(socket.c_str(), 4242, 4242), 0); }, false},
      {"folder writable by others", [](const std::string& folder, const std::string&) { ::chmod(folder.c_str(), 0777); }, false},
      {"helper of another owner", [](const std::string&, const std::string&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (::getuid() != 0 && std::string(c.name) == "socket owned by another uid") continue;  // needs root to chown
    log_.sink->clear();
    // Undoes the 0777 that an earlier case may have left, so that each case has one thing wrong.
    const std::string folder = prefix_ + "/run/corvane";
    ::chmod(folder.c_str(), 0755);
    {
      FakeHelper helper(socketPath_, {Answer::yes});
      // The socket file exists only once the server is bound, so its owner can be changed only
      // now.
      c.spoil(folder, socketPath_);
      client(c.otherOwner ? ::getuid() + 1 : ::getuid());
      EXPECT_EQ(install("/x/Corvane.app"), std::vector<bool>{false});
      client_->removeHelper("/x/Corvane_Installer.app");
      EXPECT_EQ(helper.accepted(), 0);
      EXPECT_FALSE(client_->hasConnection());
      const auto lines = log_.sink->lines();
      // One line for the install and one for removeHelper, which has no completion to report
      // through.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(lines[0].starts_with("Failed to get reply from helper: ")) << lines[0];
      client_.reset();
    }
    std::filesystem::remove(socketPath_);
  }
}

// The folder is there but holds no socket. The completion must still come, with one log line.
TEST_F(HelperClientTest, NoHelperCompletesFalse) {
  client();
  EXPECT_EQ(install("/x/Corvane.app"), std::vector<bool>{false});
  EXPECT_EQ(log_.sink->lines().size(), 1u);
}

}  // namespace
