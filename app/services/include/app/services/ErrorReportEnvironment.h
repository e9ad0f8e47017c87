#pragma once

#include "architecture/DisplayName.h"

namespace app::services {

// The error and feedback report operations (submit, submitAutoReport), as the app reaches them
// through its dependency record. The record is assembled here; its operations arrive with error
// reports.
struct ErrorReportEnvironment {
  // The live record, built once on first use; building it does no work.
  static const ErrorReportEnvironment& live() {
    static const ErrorReportEnvironment record{};
    return record;
  }
  // A record for tests that reaches no service.
  static ErrorReportEnvironment fake() { return ErrorReportEnvironment{}; }
};

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("ErrorReportEnvironment", app::services::ErrorReportEnvironment);
