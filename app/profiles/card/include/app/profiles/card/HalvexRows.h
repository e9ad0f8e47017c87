#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/ui/LocalizedString.h"
#include "halvex/schema/Posture.h"
#include "platform/nexal/Nexal.h"

namespace app::profiles::card {

// One line of the posture screen's column: a section header, or a titled row whose content may
// be copied (only the root fingerprint's is).
struct HalvexRow {
  enum class Kind { header, row };
  Kind kind = Kind::row;
  app::ui::LocalizedString title;
  std::string content;
  bool showsClipboardButton = false;
  std::string pastableContent;

  static HalvexRow header(app::ui::LocalizedString title) { return {Kind::header, std::move(title), {}, false, {}}; }
  static HalvexRow row(app::ui::LocalizedString title, std::string content) {
    return {Kind::row, std::move(title), std::move(content), false, {}};
  }
};

// The credential section: header, creation date, shortened root fingerprint (copyable in full)
// and chain length.
std::vector<HalvexRow> credentialRows(const platform::nexal::Profile& profile);

// The fingerprint as shown: its first eight characters and "...", or the whole text when it is
// shorter than eight characters.
std::string shortenedFingerprint(const std::string& fingerprint);

// The posture sections of a message, in screen order; none when the message carries no answer.
std::optional<std::vector<HalvexRow>> halvexRows(const Qv_Halvex& message);

// A wrapper field as a row: its value, or "Error: " and the error text; none for any other answer.
std::optional<HalvexRow> makeStringRow(const Qv_StringMaybe& field, app::ui::LocalizedString title);
std::optional<HalvexRow> makeBoolRow(const Qv_BoolMaybe& field, app::ui::LocalizedString title);

// "major.minor.patch Build (build)", each part only when its own answer is a value.
std::string osVersionText(const Qv_Halvex::OSVersion& version);
// One line per usable software entry.
std::vector<std::string> softwareLines(const Qv_Halvex::SecuritySoftware& software);
// The FileVault line (when its answer is a value or unknown), then one line per usable volume.
std::vector<std::string> volumeLines(const Qv_Halvex::Volumes& volumes);

}  // namespace app::profiles::card
