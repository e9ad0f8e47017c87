/*
 * Wraps a function so that it is called for the first outcome only; copies share one state, so an
 * answer through one counts for all.
 */
#include "app/credentials/url/ResultHandler.h"

namespace app::credentials::url {

ResultHandler::ResultHandler(Function function) : shared_(std::make_shared<Shared>()) {
  shared_->function = std::move(function);
}

void ResultHandler::operator()(const URLOutcome& outcome) const {
  Function function;
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->answered) return;
    shared_->answered = true;
    // Released after the one call, with whatever the function holds.
    function = std::move(shared_->function);
  }
  // Called outside the lock, so the function may use this handler again without deadlocking.
  if (function) function(outcome);
}

bool ResultHandler::answered() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->answered;
}

}  // namespace app::credentials::url
