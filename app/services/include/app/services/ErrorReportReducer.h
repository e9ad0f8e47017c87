#pragma once

#include "app/services/ErrorReport.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"

namespace app::services {

using ErrorReportReducer = architecture::Reducer<ErrorReportState, ErrorReportAction, shell::LegacyEnvironment>;

// The error report window's reducer, built once on first use; it reaches its dependencies
// through Current(). For now it changes nothing and returns Effect.none: the window comes with
// its own feature.
const ErrorReportReducer& errorReportReducer();

}  // namespace app::services
