// The app's analytics events: every event, its dotted name, its properties, and the failure
// reasons that some events carry.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"
#include "halvex/model/LooseValue.h"
#include "platform/analytics/Analytics.h"
#include "shared/FlowType.h"

namespace app::services {

namespace detail {

// An error's localized description, whichever way its type offers one.
template <class E>
concept HasLocalizedDescriptionMember = requires(const E& e) {
  { e.localizedDescription() } -> std::convertible_to<std::string>;
};
template <class E>
concept HasDescriptionField = requires(const E& e) {
  { e.description } -> std::convertible_to<std::string>;
};
template <class E>
concept HasMessageField = requires(const E& e) {
  { e.message } -> std::convertible_to<std::string>;
};
template <class E>
concept DescribableError = HasLocalizedDescriptionMember<E> || HasDescriptionField<E> || HasMessageField<E> ||
                           std::derived_from<E, std::exception>;

template <DescribableError E>
std::string localizedDescriptionOf(const E& error) {
  if constexpr (HasLocalizedDescriptionMember<E>) {
    return std::string(error.localizedDescription());
  } else if constexpr (HasDescriptionField<E>) {
    return std::string(error.description);
  } else if constexpr (HasMessageField<E>) {
    return std::string(error.message);
  } else {
    return error.what();
  }
}

}  // namespace detail

// The analytics model. (A namespace in spirit: it has no fields.)
struct Analytics {
  Analytics() = delete;

  enum class NamedFailure {
    profileExists,
    alreadyRegistered,
    serviceUnavailable,
    localAuthenticationFailed,
    userCanceled,
    unknownToken,
    networkErrorConnectionTimeout,
    networkErrorServiceUnavailable,
    invalidClientCertificates,
    enrollmentRequired,
    missingToken,
    tokenExpired,
    invalidToken,
    notFound,
    localAuthenticationUnavailable,
    // The page that asked for a sign-in stopped waiting before the sign-in ended.
    pageStoppedWaiting,
  };

  // Any error value, kept alive for as long as the reason exists; its text is read when asked.
  class AnyError {
   public:
    template <class E>
      requires(!std::same_as<std::decay_t<E>, AnyError> && detail::DescribableError<std::decay_t<E>>)
    AnyError(E&& error)  // NOLINT: implicit, as any error converts
        : holder_(std::make_shared<Holder<std::decay_t<E>>>(std::forward<E>(error))) {}

    std::string localizedDescription() const { return holder_->describe(); }

    // The error as its own type, when it is one.
    template <class E>
    const E* as() const {
      auto* typed = dynamic_cast<const Holder<E>*>(holder_.get());
      return typed ? &typed->error : nullptr;
    }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual std::string describe() const = 0;
    };
    template <class E>
    struct Holder final : Base {
      explicit Holder(E e) : error(std::move(e)) {}
      std::string describe() const override { return detail::localizedDescriptionOf(error); }
      E error;
    };
    std::shared_ptr<const Base> holder_;
  };

  // Why an operation failed: a named failure, or any error.
  class FailureReason {
   public:
    static FailureReason named(NamedFailure failure) { return FailureReason(failure); }
    static FailureReason generic(AnyError error) { return FailureReason(std::move(error)); }

    bool isNamed() const { return named_.has_value(); }
    std::optional<NamedFailure> namedFailure() const { return named_; }
    const AnyError* genericError() const { return generic_ ? &*generic_ : nullptr; }

    // The named failure's raw value, or the error's localized description, read now.
    std::string text() const;

    // Named reasons compare by their case, generic ones by their error's text.
    friend bool operator==(const FailureReason& a, const FailureReason& b);

    // "named(notFound)", "generic(\"the error's text\")".
    void describe(architecture::TextWriter& out) const;

   private:
    explicit FailureReason(NamedFailure failure) : named_(failure) {}
    explicit FailureReason(AnyError error) : generic_(std::move(error)) {}
    std::optional<NamedFailure> named_;
    std::optional<AnyError> generic_;
  };

  enum class PropertyKey { environment, version, osVersion, platform, failureReason, numProfiles, flowType };

  class Event {
   public:
    // The cases, in order: those with a payload first.
    enum class Case {
      urlHandlingInitiated,
      urlHandlingFailed,
      signingSelfIssueCompleted,
      registrationCompleted,
      importFailed,
      importCompleted,
      exportSingle,
      exportFailed,
      exportCompleted,
      appOpened,
      appClosed,
      appProcessStarted,
      appProcessEnded,
      profileInfoPressed,
      profileDeletePressed,
      profileDeleteConfirm,
      profileDeleteSuccess,
      profileDeleteFailure,
      settingsPressed,
      profileSwitched,
      aboutPressed,
      logoPressed,
      importInitiated,
      importCamera,
      importCode,
    };
    static constexpr int caseCount = 25;

    static Event urlHandlingInitiated(shared::FlowType flowType);
    static Event urlHandlingFailed(shared::FlowType flowType, FailureReason failureReason);
    static Event signingSelfIssueCompleted(shared::FlowType flowType);
    static Event registrationCompleted(shared::FlowType flowType);
    static Event importFailed(FailureReason failureReason);
    static Event importCompleted(std::int64_t numProfiles);
    static Event exportSingle(std::int64_t numProfiles);
    static Event exportFailed(FailureReason failureReason, std::int64_t numProfiles);
    static Event exportCompleted(std::int64_t numProfiles);
    static Event appOpened() { return Event(Case::appOpened); }
    static Event appClosed() { return Event(Case::appClosed); }
    static Event appProcessStarted() { return Event(Case::appProcessStarted); }
    static Event appProcessEnded() { return Event(Case::appProcessEnded); }
    static Event profileInfoPressed() { return Event(Case::profileInfoPressed); }
    static Event profileDeletePressed() { return Event(Case::profileDeletePressed); }
    static Event profileDeleteConfirm() { return Event(Case::profileDeleteConfirm); }
    static Event profileDeleteSuccess() { return Event(Case::profileDeleteSuccess); }
    static Event profileDeleteFailure() { return Event(Case::profileDeleteFailure); }
    static Event settingsPressed() { return Event(Case::settingsPressed); }
    static Event profileSwitched() { return Event(Case::profileSwitched); }
    static Event aboutPressed() { return Event(Case::aboutPressed); }
    static Event logoPressed() { return Event(Case::logoPressed); }
    static Event importInitiated() { return Event(Case::importInitiated); }
    static Event importCamera() { return Event(Case::importCamera); }
    static Event importCode() { return Event(Case::importCode); }

    // A payload-free event of that case; nothing for a case that carries a payload.
    static std::optional<Event> payloadFree(Case c);

    Case kind() const { return case_; }
    std::optional<shared::FlowType> flowType() const { return flowType_; }
    const std::optional<FailureReason>& failureReason() const { return failureReason_; }
    std::optional<std::int64_t> numProfiles() const { return numProfiles_; }

    // The dotted name: "url.handling.initiated", "app.opened", ...
    std::string_view name() const;

    // "flow_type", "failure_reason" and "num_profiles" by case; absent (not empty) for the
    // payload-free events.
    std::optional<halvex::LooseDictionary> properties() const;

    friend bool operator==(const Event&, const Event&) = default;

    // The case name with its labelled payload: "urlHandlingInitiated(flowType: copy)",
    // "exportFailed(failureReason: named(notFound), numProfiles: 3)", "appOpened".
    void describe(architecture::TextWriter& out) const;

   private:
    explicit Event(Case c) : case_(c) {}
    Case case_;
    std::optional<shared::FlowType> flowType_;
    std::optional<FailureReason> failureReason_;
    std::optional<std::int64_t> numProfiles_;
  };
};

// The case name of a case ("networkErrorServiceUnavailable").
std::string_view caseName(Analytics::NamedFailure failure);
std::string_view caseName(Analytics::Event::Case c);

// "profile_exists", ..., "network_error_connection_unavailable", ..., "not_found".
std::string_view rawValue(Analytics::NamedFailure failure);
// Exactly the 14 raw values; nothing for any other text.
std::optional<Analytics::NamedFailure> namedFailureFromRawValue(std::string_view text);

// The key texts: "environment", "version", "os_version", "platform", "failure_reason",
// "num_profiles", "flow_type".
std::string_view keyText(Analytics::PropertyKey key);

// Text values into the analytics client's property values, each under the same key.
platform::analytics::Properties mixpanelProperties(const std::map<std::string, std::string>& properties);

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("Event", app::services::Analytics::Event);
ARCHITECTURE_DISPLAY_NAME("FailureReason", app::services::Analytics::FailureReason);
ARCHITECTURE_DISPLAY_NAME("NamedFailure", app::services::Analytics::NamedFailure);

template <>
struct architecture::ValueText<app::services::Analytics::NamedFailure> {
  static void write(TextWriter& out, app::services::Analytics::NamedFailure value) {
    out.raw(app::services::caseName(value));
  }
};
