#include "helper/daemon/PrivilegedHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

#include "ClientChecks.h"
#include "RefusalLog.h"
#include "platform/codesign/CodeSign.h"
#include "platform/foundation/BoundedFile.h"
#include "platform/foundation/UniqueFd.h"
#include "shared/install/AppBundle.h"
#include "shared/install/DesktopEntry.h"
#include "shared/install/HelperProtocol.h"
#include "shared/install/LogText.h"

extern char** environ;

namespace helper::daemon {
namespace {

using platform::foundation::UniqueFd;
using shared::InstallLogType;

// The largest remover copied into memory, and the largest lone signature read beside it: far
// more than either holds, and a bound on what a client's file can make root read.
constexpr std::size_t kMaxRemoverSize = 64u << 20;
constexpr std::size_t kMaxLoneSignatureSize = 2u << 20;

// Copies all of `from` into `to`, when it holds at most `limit` bytes.
bool copyInto(int from, int to, std::size_t limit) {
  char buffer[1 << 16];
  std::size_t total = 0;
  while (true) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    total += static_cast<std::size_t>(got);
    if (total > limit) return false;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      done += put;
    }
  }
}

// This thread's file rights made a caller's for as long as it lives: files are looked up, opened
// and read as that user and group with no supplementary group, so a path the caller chose
// (through its own mount namespace under /proc/<pid>/root, say) reaches nothing the caller could
// not read itself. setfsuid and setfsgid change this thread alone on Linux, and so does the
// setgroups system call made directly (glibc's setgroups changes every thread of the process).
// Root's rights come back when it goes, or earlier through restore().
class CallerFileRights {
 public:
  CallerFileRights(uid_t user, gid_t group) {
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return;
    groups_.resize(static_cast<std::size_t>(count));
    if (::getgroups(count, groups_.data()) != count) return;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) return;
    droppedGroups_ = true;
    // Each returns the value it found, whether or not it changed it: a second call tells.
    rootGroup_ = static_cast<gid_t>(::setfsgid(group));
    changedGroup_ = true;
    if (static_cast<gid_t>(::setfsgid(group)) != group) return;
    rootUser_ = static_cast<uid_t>(::setfsuid(user));
    changedUser_ = true;
    if (static_cast<uid_t>(::setfsuid(user)) != user) return;
    taken_ = true;
  }
  ~CallerFileRights() { restore(); }
  CallerFileRights(const CallerFileRights&) = delete;
  CallerFileRights& operator=(const CallerFileRights&) = delete;

  // Whether the caller's rights were taken whole.
  explicit operator bool() const { return taken_; }

  // Gives this thread root's file rights and groups back; true once they all are.
  bool restore() {
    bool restored = true;
    if (changedUser_) {
      ::setfsuid(rootUser_);
      restored = static_cast<uid_t>(::setfsuid(rootUser_)) == rootUser_ && restored;
      changedUser_ = !restored;
    }
    if (changedGroup_) {
      ::setfsgid(rootGroup_);
      const bool back = static_cast<gid_t>(::setfsgid(rootGroup_)) == rootGroup_;
      changedGroup_ = !back;
      restored = back && restored;
    }
    if (droppedGroups_) {
      const bool back = ::syscall(SYS_setgroups, groups_.size(), groups_.data()) == 0;
      droppedGroups_ = !back;
      restored = back && restored;
    }
    taken_ = false;
    return restored;
  }

 private:
  std::vector<gid_t> groups_;
  uid_t rootUser_ = 0;
  gid_t rootGroup_ = 0;
  bool droppedGroups_ = false;
  bool changedGroup_ = false;
  bool changedUser_ = false;
  bool taken_ = false;
};

enum class Rights { taken, notTaken, notGivenBack };

// Runs `read` with the caller's file rights, unless they cannot be taken whole.
template <class Read>
Rights withCallerRights(Caller caller, Read& read) {
  CallerFileRights rights(caller.user, caller.group);
  const bool taken = static_cast<bool>(rights);
  if (taken) read();
  if (!rights.restore()) return Rights::notGivenBack;
  return taken ? Rights::taken : Rights::notTaken;
}

using Clock = std::chrono::steady_clock;

// The user and group on the other end of a connection; nobody's (-1) when they cannot be read,
// which the client check and every use of them then refuse.
Caller peerCaller(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return Caller{static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  }
  return Caller{peer.uid, peer.gid};
}

uid_t peerUser(int connection) { return peerCaller(connection).user; }

// How long to wait for the next event: a slice, or less when the refusals of a second that ends
// sooner are still to be written.
std::chrono::milliseconds untilNextLook(std::chrono::milliseconds slice, const RefusalLog& refusals) {
  const auto due = refusals.due();
  if (!due) return slice;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), slice);
}

enum class ReadEnd { done, closed, timedOut, failed };

// Reads exactly `size` bytes into `data` before `deadline`; `got` counts what came.
ReadEnd readBefore(int fd, char* data, std::size_t size, Clock::time_point deadline, std::size_t& got, int& error) {
  got = 0;
  while (got < size) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadEnd::timedOut;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) {
      error = errno;
      return ReadEnd::failed;
    }
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, data + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return ReadEnd::closed;
    } else if (errno != EINTR && errno != EAGAIN) {
      error = errno;
      return ReadEnd::failed;
    }
  }
  return ReadEnd::done;
}

// The next request's frame, whole before `deadline`, as shared::readFrame reads one.
std::expected<std::string, shared::HelperProtocolError> readRequestFrame(int fd, Clock::time_point deadline,
                                                                         std::chrono::milliseconds wait) {
  using shared::HelperProtocolError;
  auto ended = [&](ReadEnd end, std::size_t got, bool inFrame, int error) {
    switch (end) {
      case ReadEnd::closed:
        return inFrame || got > 0 ? HelperProtocolError{HelperProtocolError::Code::truncated, "connection closed inside a message"}
                                  : HelperProtocolError{HelperProtocolError::Code::closed, "connection closed"};
      case ReadEnd::timedOut:
        return HelperProtocolError{HelperProtocolError::Code::io,
                                   "no request within " + std::to_string(wait.count()) + " ms"};
      default:
        return HelperProtocolError{HelperProtocolError::Code::io,
                                   std::string("read failed: ") + std::strerror(error)};
    }
  };
  char header[shared::kHelperFrameHeaderSize];
  std::size_t got = 0;
  int error = 0;
  if (const auto end = readBefore(fd, header, sizeof header, deadline, got, error); end != ReadEnd::done) {
    return std::unexpected(ended(end, got, false, error));
  }
  // A header announcing too much is refused before anything more is read.
  if (auto decoded = shared::decodeFrame(std::string_view(header, sizeof header)); !decoded) {
    return std::unexpected(decoded.error());
  }
  const std::uint32_t length = std::uint32_t{static_cast<unsigned char>(header[0])} << 24 |
                               std::uint32_t{static_cast<unsigned char>(header[1])} << 16 |
                               std::uint32_t{static_cast<unsigned char>(header[2])} << 8 |
                               std::uint32_t{static_cast<unsigned char>(header[3])};
  std::string body(length, '\0');
  if (const auto end = readBefore(fd, body.data(), length, deadline, got, error); end != ReadEnd::done) {
    return std::unexpected(ended(end, got, true, error));
  }
  return body;
}

}  // namespace

PrivilegedHelper::PrivilegedHelper(HelperEnvironment environment)
    : environment_(std::move(environment)),
      refusals_(std::make_unique<RefusalLog>([this](const std::string& line) { log(InstallLogType::error, line); })) {}

PrivilegedHelper::~PrivilegedHelper() {
  std::map<std::uint64_t, Served> served;
  {
    std::lock_guard lock(mutex_);
    served.swap(served_);
    finished_.clear();
  }
  for (auto& [id, one] : served)
    if (one.thread.joinable()) one.thread.join();
  reap();
}

void PrivilegedHelper::log(InstallLogType type, const std::string& text) const {
  if (environment_.log) environment_.log(type, text);
}

void PrivilegedHelper::refuse(uid_t user, const std::string& reason) { refusals_->refused(user, reason); }

int PrivilegedHelper::run(int listenFd) {
  log(InstallLogType::standard, "Installer helper started");
  {
    ClientChecks checks(
        ClientChecks::Limits{.running = environment_.clientChecks,
                             .perUser = environment_.clientChecksPerUser,
                             .waiting = 64,
                             .time = environment_.clientCheckTime},
        [this](int connection, ClientChecks::Clock::time_point deadline) { return verifyClient(connection, deadline); },
        [this](UniqueFd connection) { admit(connection.release()); },
        [this](uid_t user, const std::string& reason) { refuse(user, reason); });
    while (!shouldExit_.load()) {
      reap();
      refusals_->tick();
      pollfd listening{listenFd, POLLIN, 0};
      const int ready = ::poll(&listening, 1, static_cast<int>(untilNextLook(environment_.slice, *refusals_).count()));
      if (ready <= 0 || shouldExit_.load()) continue;
      UniqueFd connection(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      // A user who has all the connections served they may have is refused before any check.
      const uid_t user = peerUser(connection.get());
      const char* refusal = nullptr;
      {
        std::lock_guard lock(mutex_);
        refusal = servingRefusal(user);
      }
      if (refusal) {
        refuse(user, refusal);
        continue;
      }
      checks.submit(std::move(connection));
    }
    // The last connection has ended: nothing more is accepted, and what waits in the socket's
    // backlog is left to the next helper (systemd starts one while a connection waits; no look at
    // the socket here could close the gap between the look and the exit). Every connection
    // already accepted is seen through: checked if it is in line or under check, and served to
    // its end if it passes. Nothing is submitted any more, so once the checks are idle no
    // connection can join those served.
    checks.waitUntilIdle();
    waitUntilNoneServed();
  }
  refusals_->flush();
  log(InstallLogType::standard, "Installer helper exiting");
  return 0;
}

void PrivilegedHelper::waitUntilNoneServed() {
  while (true) {
    reap();
    refusals_->tick();
    std::unique_lock lock(mutex_);
    if (servedCount_ == 0) return;
    servedEnded_.wait_for(lock, untilNextLook(environment_.slice, *refusals_), [this] { return servedCount_ == 0; });
  }
}

const char* PrivilegedHelper::servingRefusal(uid_t user) const {
  if (const auto found = servedPerUser_.find(user);
      found != servedPerUser_.end() && found->second >= std::max<std::size_t>(environment_.connectionsPerUser, 1)) {
    return kTooManyOfOneUser;
  }
  if (servedCount_ >= std::max<std::size_t>(environment_.connections, 1)) return kTooMany;
  return nullptr;
}

void PrivilegedHelper::admit(int fd) {
  UniqueFd connection(fd);
  const uid_t user = peerUser(fd);
  std::string refusal;
  {
    std::lock_guard lock(mutex_);
    // A connection that passes its check after the last one has ended is served all the same:
    // the helper leaves only once this one, too, has ended. Counted again: others may have been
    // admitted while this one was checked.
    if (const char* reason = servingRefusal(user)) {
      refusal = reason;
    } else {
      const std::uint64_t id = nextId_++;
      try {
#ifdef CORVANE_TEST_HOOKS
        if (++threadStarts_ == environment_.failThreadStart) {
          throw std::system_error(EAGAIN, std::generic_category(), "thread start failed (test hook)");
        }
#endif
        // The thread waits for this lock before it can end, so it is listed before it ends.
        std::thread thread([this, fd, id] { serve(fd, id); });
        served_.emplace(id, Served{std::move(thread), user});
        connection.release();  // the thread's now
        ++servedPerUser_[user];
        ++servedCount_;
        connections_.push_back(id);
        log(InstallLogType::standard, "Received connection");
        return;
      } catch (const std::system_error& error) {
        refusal = std::string("could not start a thread: ") + error.what();
      }
    }
  }
  refuse(user, refusal);
}

void PrivilegedHelper::connectionAccepted(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  connections_.push_back(id);
}

void PrivilegedHelper::connectionInvalidated(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  endConnection(id);
}

void PrivilegedHelper::endConnection(std::uint64_t id) {
  const auto found = std::find(connections_.begin(), connections_.end(), id);
  if (found == connections_.end()) return;
  connections_.erase(found);
  if (connections_.empty()) shouldExit_.store(true);
}

void PrivilegedHelper::reap() {
  std::vector<std::thread> done;
  std::vector<pid_t> removers;
  {
    std::lock_guard lock(mutex_);
    for (const std::uint64_t id : finished_) {
      if (auto found = served_.find(id); found != served_.end()) {
        done.push_back(std::move(found->second.thread));
        served_.erase(found);
      }
    }
    finished_.clear();
    removers.swap(strayRemovers_);
  }
  for (auto& thread : done) thread.join();
  std::erase_if(removers, [](pid_t child) { return ::waitpid(child, nullptr, WNOHANG) != 0; });
  if (!removers.empty()) {
    std::lock_guard lock(mutex_);
    strayRemovers_.insert(strayRemovers_.end(), removers.begin(), removers.end());
  }
}

void PrivilegedHelper::serve(int fd, std::uint64_t id) {
  UniqueFd connection(fd);
  const Caller caller = peerCaller(fd);
  const std::size_t requestLimit = std::max<std::size_t>(environment_.requestsPerConnection, 1);
  std::size_t requests = 0;
  const auto wait = environment_.requestWait;
  // A client that does not take its reply within the wait loses its connection.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timeval sendTimeout{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait - seconds).count())};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  while (true) {
    // The wait runs only between requests: the one being served below has no bound.
    auto body = readRequestFrame(connection.get(), Clock::now() + wait, wait);
    if (!body) {
      if (body.error().code != shared::HelperProtocolError::Code::closed) {
        log(InstallLogType::error, "Closing connection: " + body.error().message);
      }
      break;
    }
    // One more request than allowed ends the connection, with one line however many follow.
    if (++requests > requestLimit) {
      log(InstallLogType::error, "Closing connection: more than " + std::to_string(requestLimit) + " requests");
      break;
    }
    auto request = shared::parseRequest(*body);
    if (!request) {
      log(InstallLogType::error, "Closing connection: " + request.error().message);
      break;
    }
    if (const auto* install = std::get_if<shared::InstallAppRequest>(&*request)) {
      const bool installed = installApp(install->path);
      if (auto written = shared::writeFrame(connection.get(), shared::encodeReply(installed)); !written) {
        log(InstallLogType::error, "Closing connection: " + written.error().message);
        break;
      }
    } else {
      removeHelper(std::get<shared::RemoveHelperRequest>(*request).path, caller);
    }
  }
  connection.reset();
  std::lock_guard lock(mutex_);
  endConnection(id);
  if (const auto found = served_.find(id); found != served_.end()) {
    if (--servedPerUser_[found->second.user] == 0) servedPerUser_.erase(found->second.user);
    --servedCount_;
  }
  finished_.push_back(id);
  servedEnded_.notify_all();
}

bool PrivilegedHelper::installApp(const std::string& path) {
  log(InstallLogType::debug, "Installer app bundle path: " + shared::logText(path));
  // Only this helper's own app: its folder name and, through the signature, its identifier.
  if (std::filesystem::path(path).filename() != environment_.appBundleName) {
    log(InstallLogType::error, "Refusing to install an app other than " + environment_.appBundleName + ": " + shared::logText(path));
    return false;
  }
  shared::CopyAppBundleOptions options;
  options.expectedIdentifier = environment_.appIdentifier;
  options.log = environment_.log;
  options.trustedPublicKeyPem = environment_.trustedPublicKeyPem;
  // The menu entry and the activation file name only this helper's own app at its fixed place;
  // nothing of them comes from the client. They go into root's own folders only (a data folder
  // that its group may write is refused too). Without them the desktop cannot find or start the
  // app, so the install fails and is undone: the earlier copy comes back, or the new one and the
  // folders made for it go, and the files the integration replaced are put back.
  options.finishInstall = [this](const std::string& installedBundle, bool locked) {
    return shared::installDesktopIntegration({environment_.appIdentifier, installedBundle}, environment_.paths.dataFolder(),
                                             environment_.log, {}, locked);
  };
  return shared::copyAppBundle(path, environment_.paths.applicationsFolder(), options);
}

void PrivilegedHelper::removeHelper(const std::string& path, Caller caller) {
  log(InstallLogType::standard, "Removing privileged helper");
  const std::string remover = path + std::string(shared::kRemoverBundlePath);
  log(InstallLogType::debug, "Remove installer helper path: " + shared::logText(remover));

  // The path is the caller's: its look-up, the remover's bytes and its signature are read with
  // the caller's own file rights, never root's. Nothing else happens meanwhile (this log's file
  // above all is written as root).
  auto asCaller = [&](auto read) {
    const Rights rights = withCallerRights(caller, read);
    if (rights == Rights::notTaken) log(InstallLogType::error, "Failed to take the caller's file rights");
    if (rights == Rights::notGivenBack) {
      // This thread cannot be trusted with anything more: the helper ends, and the next
      // connection starts another.
      log(InstallLogType::error, "Failed to take back the helper's file rights");
      ::_exit(1);
    }
    return rights == Rights::taken;
  };
  bool isFile = false;
  if (!asCaller([&] {
        struct stat st {};
        isFile = ::lstat(remover.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      })) {
    return;
  }
  if (!isFile) {
    log(InstallLogType::error, "Invalid remove tool path: " + shared::logText(remover));
    return;
  }

  // The remover runs from a sealed copy in memory: what was checked is what runs, whatever
  // happens to the file afterwards.
  log(InstallLogType::standard, "Verifying code signature: " + shared::logText(remover));
  UniqueFd sealed(::memfd_create("com.corvane.RemoveInstallerHelper", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  bool copied = false;
  std::expected<std::string, platform::foundation::BoundedFileError> signature;
  if (!asCaller([&] {
        // The file may have been swapped since the look above: it is opened without waiting and
        // must still be a regular file.
        auto file = platform::foundation::openRegularFile(remover);
        copied = file && sealed && copyInto(file->get(), sealed.get(), kMaxRemoverSize) &&
                 ::fcntl(sealed.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
        if (copied) {
          signature = platform::foundation::readRegularFile(
              remover + std::string(platform::codesign::kLoneSignatureSuffix), kMaxLoneSignatureSize);
        }
      })) {
    return;
  }
  if (!copied) {
    log(InstallLogType::error, "Failed to create static security code");
    return;
  }
  // An unsigned remover fails validation; a signature that exists but cannot be read, reading.
  if (!signature) {
    const bool unsigned_ = signature.error().kind == platform::foundation::BoundedFileError::Kind::missing;
    log(InstallLogType::error, unsigned_ ? "Failed to validate signature" : "Failed to create static security code");
    return;
  }
  auto key = platform::codesign::Key::fromPem(environment_.trustedPublicKeyPem);
  if (!key) {
    log(InstallLogType::error, "Failed to create requirement");
    return;
  }
  if (auto checked = platform::codesign::verifyLoneFile(sealed.get(), *signature, *key,
                                                         shared::kRemoveInstallerHelperIdentifier);
      !checked) {
    log(InstallLogType::error, checked.error().code == platform::codesign::Error::Code::unreadable
                                   ? "Failed to create static security code"
                                   : "Failed to validate signature");
    return;
  }

  // Everything the child needs is made before fork: it only calls fexecve.
  std::vector<std::string> arguments{std::string(shared::kRemoveInstallerHelperIdentifier)};
  if (!environment_.paths.prefix.empty()) {
    arguments.push_back("--root-prefix");
    arguments.push_back(environment_.paths.prefix);
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    log(InstallLogType::error, "Failed to start the remover");
    return;
  }
  if (child == 0) {
    ::fexecve(sealed.get(), argv.data(), environ);
    ::_exit(127);
  }

  // The remover stops this process. Should it fail to, serve on after the wait.
  UniqueFd remover_process(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  bool ended = false;
  if (remover_process) {
    pollfd done{remover_process.get(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&done, 1, static_cast<int>(environment_.removeWait.count()));
    } while (ready < 0 && errno == EINTR);
    ended = ready > 0;
  }
  if (ended) {
    ::waitpid(child, nullptr, 0);
    log(InstallLogType::error, "The remover ended without stopping the helper");
  } else {
    // Collected whenever it ends, without holding up this connection (and without a thread).
    {
      std::lock_guard lock(mutex_);
      strayRemovers_.push_back(child);
    }
    log(InstallLogType::error, "The remover did not stop the helper in time");
  }
}

}  // namespace helper::daemon
