#pragma once

#include "app/credentials/core/TeskError.h"
#include "app/services/Analytics.h"
#include "shared/FlowType.h"
#include "shared/RuntimeError.h"

namespace app::credentials::url {

// The tracked failure of a URL: the named reason of the structured core error in the error's
// description; the generic reason, carrying the error, when there is none or its name is unknown.
inline services::Analytics::Event urlFailureEvent(const shared::RuntimeError& error, shared::FlowType flowType) {
  const auto structured = core::TeskError::parseStructuredError(error.localizedDescription());
  if (structured && structured->name == core::kLocalAuthenticationUnavailable) {
    using Analytics = services::Analytics;
    return Analytics::Event::urlHandlingFailed(
        flowType, Analytics::FailureReason::named(Analytics::NamedFailure::localAuthenticationUnavailable));
  }
  const auto nameCase = core::TeskError::nameCase(structured ? structured->name : "generic");
  constexpr int genericCase = 12;
  return core::urlHandlingFailedEvent(nameCase.value_or(genericCase), flowType, error);
}

}  // namespace app::credentials::url
