#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/credentials/url/URLResult.h"
#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"
#include "shared/RuntimeError.h"

namespace app::credentials::url {

// What the credential core made of a URL: its result, or its error.
using URLOutcome = std::expected<URLResult, shared::RuntimeError>;

// A request's answer channel to the browser agent, carried with the request through the URL
// handler. It answers once: the first call runs the function, later calls do nothing (so a page
// is never answered twice). Copies share the one answer; two handlers are equal when they are
// copies of each other. Calls may come from any thread.
class ResultHandler {
 public:
  using Function = std::function<void(const URLOutcome&)>;

  explicit ResultHandler(Function function);

  void operator()(const URLOutcome& outcome) const;

  // True once a call has answered.
  bool answered() const;

  friend bool operator==(const ResultHandler& a, const ResultHandler& b) { return a.shared_ == b.shared_; }

  void describe(architecture::TextWriter& out) const { out.raw("ResultHandler"); }

 private:
  struct Shared {
    std::mutex mutex;
    Function function;
    bool answered = false;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace app::credentials::url

ARCHITECTURE_DISPLAY_NAME("ResultHandler", app::credentials::url::ResultHandler);
