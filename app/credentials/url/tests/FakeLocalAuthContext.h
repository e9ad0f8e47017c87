#pragma once

// A scripted local-authentication context for tests: a fixed canEvaluate answer and a fixed
// reply, given at once or on a thread of its own; it records every reason it was asked with.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/localauth/LocalAuth.h"

namespace corvane::testing {

struct FakeLocalAuthScript {
  bool canEvaluate = true;
  bool success = true;
  std::optional<platform::localauth::Error> error;
  // Reply on a new thread (as the platform does) instead of inside evaluate.
  bool replyOnAnotherThread = false;

  std::mutex mutex;
  std::vector<std::string> reasons;
  std::atomic<int> contextsMade{0};
  std::atomic<int> contextsAlive{0};
};

class FakeLocalAuthContext final : public platform::localauth::Context {
 public:
  explicit FakeLocalAuthContext(std::shared_ptr<FakeLocalAuthScript> script) : script_(std::move(script)) {
    ++script_->contextsMade;
    ++script_->contextsAlive;
  }
  ~FakeLocalAuthContext() override { --script_->contextsAlive; }

  bool canEvaluate() override { return script_->canEvaluate; }

  void evaluate(const std::string& reason, platform::localauth::Reply reply) override {
    {
      std::lock_guard lock(script_->mutex);
      script_->reasons.push_back(reason);
    }
    auto script = script_;
    auto run = [script, reply = std::move(reply)]() mutable {
      auto done = std::move(reply);
      done(script->success, script->error);
    };
    if (script_->replyOnAnotherThread) {
      std::thread(std::move(run)).detach();
    } else {
      run();
    }
  }

 private:
  std::shared_ptr<FakeLocalAuthScript> script_;
};

}  // namespace corvane::testing
