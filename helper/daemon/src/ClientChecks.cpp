#include "ClientChecks.h"

#include <sys/socket.h>

#include <algorithm>
#include <system_error>

namespace helper::daemon {

using platform::foundation::UniqueFd;

ClientChecks::ClientChecks(Limits limits, Check check, Passed passed, Refused refused)
    : limits_(limits), check_(std::move(check)), passed_(std::move(passed)), refused_(std::move(refused)) {
  const std::size_t threads = std::max<std::size_t>(limits_.running, 1);
  workers_.reserve(threads);
  // Fewer workers than asked for (the process at its task limit) still check, only more slowly;
  // none at all is the caller's failure.
  try {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    if (workers_.empty()) throw;
  }
}

ClientChecks::~ClientChecks() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();  // closes them
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ClientChecks::submit(UniqueFd connection) {
  const auto deadline = Clock::now() + limits_.time;
  ucred peer{};
  socklen_t size = sizeof peer;
  // A peer whose credentials cannot be read is counted as nobody's; its check refuses it.
  const uid_t user = ::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.uid : static_cast<uid_t>(-1);
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && waiting_.size() < limits_.waiting && perUser_[user] < std::max<std::size_t>(limits_.perUser, 1)) {
      ++perUser_[user];
      waiting_.push_back(Waiting{std::move(connection), user, deadline});
      wake_.notify_one();
      return;
    }
    if (perUser_[user] == 0) perUser_.erase(user);
  }
  refused_(user, kTooMany);  // the connection closes as it goes
}

void ClientChecks::finished(uid_t user) {
  std::lock_guard lock(mutex_);
  if (--perUser_[user] == 0) perUser_.erase(user);
  if (perUser_.empty()) idle_.notify_all();
}

void ClientChecks::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return perUser_.empty(); });
}

void ClientChecks::work() {
  while (true) {
    Waiting next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (Clock::now() >= next.deadline) {
      refused_(next.user, kTimedOut);
    } else if (check_(next.connection.get(), next.deadline)) {
      passed_(std::move(next.connection));
    }
    next.connection.reset();
    finished(next.user);
  }
}

}  // namespace helper::daemon
