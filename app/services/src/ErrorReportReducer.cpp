#include "app/services/ErrorReportReducer.h"

namespace app::services {

const ErrorReportReducer& errorReportReducer() {
  static const ErrorReportReducer reducer([](ErrorReportState&, const ErrorReportAction&, const shell::LegacyEnvironment&) {
    return architecture::Effect<ErrorReportAction>::none();
  });
  return reducer;
}

}  // namespace app::services
