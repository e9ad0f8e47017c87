#pragma once

#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <QUrl>

#include "app/credentials/core/CoreEnvironment.h"
#include "app/services/ErrorReport.h"
#include "app/services/VersionRetirement.h"
#include "app/shell/UrlText.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/ValueText.h"
#include "halvex/schema/Posture.h"
#include "platform/nexal/Nexal.h"
#include "platform/nexal/NexalText.h"
#include "shared/RuntimeError.h"

namespace app::profiles::card {

template <architecture::CaseName Name, class Payload = void>
using CC = architecture::Case<Name, Payload>;

using Profile = platform::nexal::Profile;
using ExportResult = credentials::core::ExportResult;

// One credential card: the profile it shows, which of its three screens is up, and the flags its
// view acts on. Cards compare field by field; the views rely on that to skip repeated values.
struct CardState {
  // The posture screen's content: the profile with its posture message, or still loading.
  struct HalvexState : std::variant<CC<"result", std::tuple<Profile, Qv_Halvex>>, CC<"loading">> {
    using variant::variant;
    HalvexState() : variant(CC<"loading">{}) {}
    static HalvexState result(Profile profile, Qv_Halvex message) {
      return HalvexState(CC<"result", std::tuple<Profile, Qv_Halvex>>{{std::move(profile), std::move(message)}});
    }
    static HalvexState loading() { return HalvexState(); }
  };

  // The export screen's content: the latest progress (only a rendezvous code is stored), or
  // waiting for the first code.
  struct ExportState : std::variant<CC<"exportResult", ExportResult>, CC<"loading">> {
    using variant::variant;
    ExportState() : variant(CC<"loading">{}) {}
    static ExportState exportResult(ExportResult result) {
      return ExportState(CC<"exportResult", ExportResult>{std::move(result)});
    }
    static ExportState loading() { return ExportState(); }
  };

  // Which screen the card shows, with that screen's content.
  struct Screen : std::variant<CC<"halvex", HalvexState>, CC<"exportInfo", ExportState>, CC<"profileInfo">> {
    using variant::variant;
    Screen() : variant(CC<"profileInfo">{}) {}
    static Screen halvex(HalvexState state) { return Screen(CC<"halvex", HalvexState>{std::move(state)}); }
    static Screen exportInfo(ExportState state) { return Screen(CC<"exportInfo", ExportState>{std::move(state)}); }
    static Screen profileInfo() { return Screen(); }
  };

  Profile profile;
  Screen screen = Screen::profileInfo();
  bool shouldShowDeleteAlert = false;
  std::optional<services::ErrorReportState> errorReport;
  std::optional<services::VersionRetirementState> versionRetirement;
  bool shouldShowExplicitErrorToastCopy = false;
  bool shouldShowLoginButtonPopover = false;

  // A new card for `profile`: on its info screen, every flag false, nothing open.
  static CardState with(Profile profile, bool shouldShowExplicitErrorToastCopy = false) {
    CardState card;
    card.profile = std::move(profile);
    card.shouldShowExplicitErrorToastCopy = shouldShowExplicitErrorToastCopy;
    return card;
  }

  friend bool operator==(const CardState&, const CardState&) = default;
  void describe(architecture::TextWriter& out) const;
};

// Everything that reaches a card, payload cases first. The case number (position) is stable:
// code that stores a card action as a small integer relies on it. No equality: several payloads
// are errors.
struct CardAction
    : std::variant<CC<"goToScreen", CardState::Screen>, CC<"onProfileDeleteFailure", shared::RuntimeError>,
                   CC<"onExportTokenReceived", std::string>, CC<"onExportFailed", shared::RuntimeError>,
                   CC<"onDidCancelExport", std::expected<void, shared::RuntimeError>>,
                   CC<"onDidGetHalvex", Qv_Halvex>,
                   CC<"onRetirementCheckResponse", std::optional<platform::nexal::CheckRetireResponse>>,
                   CC<"errorReport", services::ErrorReportAction>,
                   CC<"openErrorReportViewControllerWithError", shared::RuntimeError>,
                   CC<"versionRetirement", services::VersionRetirementAction>, CC<"openURL", QUrl>,
                   CC<"askToDeleteProfile">, CC<"onProfileDeletionConfirmation">, CC<"onProfileDeleteSuccess">,
                   CC<"setShouldShowDeleteAlert">, CC<"unsetShouldShowDeleteAlert">, CC<"onExportDone">,
                   CC<"cancelExport">, CC<"setUpOtherDevicesButtonDidDisplay">, CC<"setShouldShowLoginButtonPopover">,
                   CC<"unsetShouldShowLoginButtonPopover">> {
  using variant::variant;

  // The action of the case `Name`, with its payload when it has one:
  //   CardAction::make<"cancelExport">(), CardAction::make<"openURL">(url).
  template <architecture::CaseName Name>
  static CardAction make() {
    return CardAction(CC<Name>{});
  }
  template <architecture::CaseName Name, class Payload>
  static CardAction make(Payload payload) {
    return CardAction(CC<Name, Payload>{std::move(payload)});
  }

  static CardAction goToScreen(CardState::Screen screen) { return make<"goToScreen">(std::move(screen)); }

  // The action for one step of the core's delete.
  static CardAction fromDeleteResult(const std::expected<void, shared::RuntimeError>& result);
  // The action for one step of the core's export: a code, done, or the failure.
  static CardAction fromExportResult(const std::expected<ExportResult, shared::RuntimeError>& result);

  // The case number: its position in declaration order.
  std::size_t caseNumber() const { return index(); }

  // Prints as case(payload); in a log line the rendezvous code shows only its length.
  void describe(architecture::TextWriter& out) const;
};

static_assert(std::variant_size_v<CardAction::variant> == 21, "a card has 21 actions");

}  // namespace app::profiles::card

ARCHITECTURE_DISPLAY_NAME("CardState", app::profiles::card::CardState);
ARCHITECTURE_DISPLAY_NAME("Screen", app::profiles::card::CardState::Screen);
ARCHITECTURE_DISPLAY_NAME("HalvexState", app::profiles::card::CardState::HalvexState);
ARCHITECTURE_DISPLAY_NAME("ExportState", app::profiles::card::CardState::ExportState);
ARCHITECTURE_DISPLAY_NAME("CardAction", app::profiles::card::CardAction);

// The posture message prints as its debug text (type name and text format).
template <>
struct architecture::ValueText<Qv_Halvex> {
  static void write(TextWriter& out, const Qv_Halvex& message) { out.string(halvex::schema::DebugText(message)); }
};

// An export's progress: token(code) or done; the code shows only its length in a log line.
template <>
struct architecture::ValueText<app::credentials::core::ExportResult> {
  static void write(TextWriter& out, const app::credentials::core::ExportResult& result);
};
