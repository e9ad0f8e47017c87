// The installer's end of the privileged helper's connection: a Unix stream socket owned by root,
// carrying the helper's framed JSON messages.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace installer {

// The two requests the helper serves.
class HelperClient {
 public:
  virtual ~HelperClient() = default;
  // Asks the helper to install the bundle at `path` for all users. `completion` is called exactly
  // once: with the helper's answer, or with false when the helper cannot be reached or the
  // connection fails before the answer.
  virtual void installApp(const std::string& path, std::function<void(bool)> completion) = 0;
  // Asks the helper to remove itself with the remover carried in the installer bundle `path`.
  // Nothing is awaited.
  virtual void removeHelper(const std::string& path) = 0;
};

class PrivilegedHelperClient final : public HelperClient {
 public:
  struct Options {
    // The helper's socket.
    std::string socketPath;
    // The owner the socket's peer and its folder must have: root, except in tests.
    uid_t requiredOwner = 0;
    // Runs work on the main queue (the connection's loss is handled there).
    std::function<void(std::function<void()>)> postToMain;
  };

  explicit PrivilegedHelperClient(Options options);
  ~PrivilegedHelperClient() override;

  PrivilegedHelperClient(const PrivilegedHelperClient&) = delete;
  PrivilegedHelperClient& operator=(const PrivilegedHelperClient&) = delete;

  // The program's one client, on the production socket (below CORVANE_ROOT_PREFIX in builds with
  // test hooks), made on first use.
  static std::shared_ptr<PrivilegedHelperClient> shared();

  void installApp(const std::string& path, std::function<void(bool)> completion) override;
  void removeHelper(const std::string& path) override;

  // Whether a connection is held now.
  bool hasConnection() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace installer
