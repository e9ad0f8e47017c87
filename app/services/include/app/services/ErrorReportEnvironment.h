#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/ErrorReport.h"
#include "architecture/DisplayName.h"
#include "architecture/Effect.h"
#include "architecture/Never.h"
#include "platform/crashreport/CrashReport.h"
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


// The error and feedback report operations, as the app reaches them through its dependency
// record. Each turns a report into one crash-report event and hands it to the crash client, off
// the main thread; neither tells its caller what became of the event.
struct ErrorReportEnvironment {
  // Sends the form's report: feedback, or a failure (`error`) with the user's comments. The effect
  // does its work when run and emits nothing.
  std::function<architecture::Effect<architecture::Never>(const ErrorReportState::UserInfo& info,
                                                          const std::optional<shared::RuntimeError>& error)>
      submit;
  // Sends an automatic error report with its extra data to the crash-reporting service. The
  // effect does its work when run and emits nothing.
  std::function<architecture::Effect<architecture::Never>(const shared::RuntimeError& error,
                                                          const AutoReportExtra& extra)>
      submitAutoReport;

  // What the live operations reach: the crash client's capture (the event's id once it is kept
  // durably, nothing when it was not kept), the build's channel name, and the app log's error
  // level, which never sees a report's contents.
  struct LiveServices {
    std::function<std::optional<std::string>(platform::crashreport::Event)> capture;
    std::function<std::string()> channel;
    std::function<void(const std::string& line)> logError;

    static LiveServices live();
  };

  // The live record, built once on first use; building it does no work.
  static const ErrorReportEnvironment& live();
  static ErrorReportEnvironment live(LiveServices services);

  // A record for tests: each run of submitAutoReport is kept in `recorder` when one is given;
  // submit sends nothing.
  static ErrorReportEnvironment fake(std::shared_ptr<AutoReportRecorder> recorder = nullptr);
};

// The event `submit` hands over: level info, the environment, "User Feedback: " and the error's
// description (else the comments), and the extras "name", "email" and "message" (absent ones
// empty). Texts are repaired to UTF-8.
platform::crashreport::Event feedbackEvent(const ErrorReportState::UserInfo& info,
                                           const std::optional<shared::RuntimeError>& error, std::string environment);
// The event `submitAutoReport` hands over: "Auto submitted: " and the error's description, with
// the caller's extras.
platform::crashreport::Event autoReportEvent(const shared::RuntimeError& error, const AutoReportExtra& extra,
                                             std::string environment);

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("ErrorReportEnvironment", app::services::ErrorReportEnvironment);
