/*
 * Makes each controller under shared ownership, which the error-report one needs for its
 * weak_from_this(), and returns it as the base type, so callers need neither view header.
 */
#include "app/services/ServiceWindows.h"

#include "app/services/ErrorReportView.h"
#include "app/services/VersionRetirementView.h"

namespace app::services {

std::shared_ptr<shell::ViewController> makeErrorReportViewController(ErrorReportStore store) {
  return std::make_shared<ErrorReportViewController>(std::move(store));
}

std::shared_ptr<shell::ViewController> makeVersionRetirementViewController(VersionRetirementStore store) {
  return std::make_shared<VersionRetirementViewController>(std::move(store));
}

}  // namespace app::services
