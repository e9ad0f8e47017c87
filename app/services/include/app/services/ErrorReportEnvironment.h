#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "architecture/DisplayName.h"
#include "architecture/Effect.h"
#include "architecture/Never.h"
#include "shared/RuntimeError.h"

namespace app::services {

// The extra data an automatic report carries beside its error.
using AutoReportExtra = std::map<std::string, std::string>;

// One automatic report as the recording fake saw it.
struct SubmittedAutoReport {
  shared::RuntimeError error;
  AutoReportExtra extra;
  friend bool operator==(const SubmittedAutoReport&, const SubmittedAutoReport&) = default;
};

// Reports the recording fake has seen, in order; safe to fill from any thread.
class AutoReportRecorder {
 public:
  void record(SubmittedAutoReport report) {
    const std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
  }
  std::vector<SubmittedAutoReport> reports() const {
    const std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SubmittedAutoReport> reports_;
};

namespace detail {
// submitAutoReport over `send`, labelled "submitAutoReport: (error, extra) -> Effect<Never>".
template <class Send>
auto namedAutoReport(Send send) {
  return [send](const shared::RuntimeError& error, const AutoReportExtra& extra) {
    return architecture::Effect<architecture::Never>::named({error, extra}, "submitAutoReport(_:extra:)",
                                                            [send, error, extra](const auto&) { send(error, extra); });
  };
}
}  // namespace detail

// The error and feedback report operations, as the app reaches them through its dependency
// record.
struct ErrorReportEnvironment {
  // Sends an automatic error report with its extra data to the crash-reporting service. The
  // effect does its work when run and emits nothing.
  std::function<architecture::Effect<architecture::Never>(const shared::RuntimeError& error,
                                                          const AutoReportExtra& extra)>
      submitAutoReport;

  // The live record, built once on first use; building it does no work. Until the error-report
  // service is wired, running submitAutoReport sends nothing.
  static const ErrorReportEnvironment& live() {
    static const ErrorReportEnvironment record{detail::namedAutoReport([](const shared::RuntimeError&, const AutoReportExtra&) {})};
    return record;
  }
  // A record for tests: each run of submitAutoReport is kept in `recorder` when one is given.
  static ErrorReportEnvironment fake(std::shared_ptr<AutoReportRecorder> recorder = nullptr) {
    return ErrorReportEnvironment{detail::namedAutoReport([recorder](const shared::RuntimeError& error, const AutoReportExtra& extra) {
      if (recorder) recorder->record({error, extra});
    })};
  }

};

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("ErrorReportEnvironment", app::services::ErrorReportEnvironment);
