#pragma once

#include <memory>

#include "app/services/ErrorReport.h"
#include "app/services/VersionRetirement.h"
#include "app/shell/ViewController.h"
#include "architecture/Store.h"

namespace app::services {

using ErrorReportStore = architecture::Store<ErrorReportState, ErrorReportAction>;
using VersionRetirementStore = architecture::Store<VersionRetirementState, VersionRetirementAction>;

// The error-report window over `store`, ready to be presented over the topmost controller.
std::shared_ptr<shell::ViewController> makeErrorReportViewController(ErrorReportStore store);

// The version-retirement notice over `store`, ready to become the main window's content.
std::shared_ptr<shell::ViewController> makeVersionRetirementViewController(VersionRetirementStore store);

}  // namespace app::services
