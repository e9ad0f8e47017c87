#pragma once

#include "app/services/ErrorReport.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"

namespace app::services {

using ErrorReportReducer = architecture::Reducer<ErrorReportState, ErrorReportAction, shell::LegacyEnvironment>;

// The error-report form's reducer, built once on first use and shared by every feature that
// embeds the form; it reaches the user defaults, the submission and the toasts through Current().
// Feedback needs comments that are not empty; a report about a failure needs nothing.
const ErrorReportReducer& errorReportReducer();

}  // namespace app::services
