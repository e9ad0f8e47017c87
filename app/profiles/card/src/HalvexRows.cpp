/*
 * Turns a profile and a device message into the title and text rows of an information list. In the
 * message, sections and fields carry an answer that says whether there is a value, an error or
 * something else. Values become text and errors become error rows, while other kinds of answer
 * mostly leave no row. halvexRows walks the sections in a fixed order, with helpers that build
 * single rows or gather several lines into one.
 */
#include "app/profiles/card/HalvexRows.h"

#include <QList>
#include <QString>

#include "app/profiles/card/CreationDate.h"

namespace app::profiles::card {

using app::ui::LocalizedString;

namespace {

// Checked before a value is read, so that an unanswered field is not shown as if its default were
// real.
bool isValue(const Qv_Answer& answer) { return answer.type() == device::VALUE; }
bool isError(const Qv_Answer& answer) { return answer.type() == device::ERROR; }

std::string joined(const std::vector<std::string>& lines, const char* separator) {
  std::string out;
  for (const auto& line : lines) {
    // The separator goes in only once there is some text, so none stands at the start or the end.
    if (!out.empty()) out += separator;
    out += line;
  }
  return out;
}

// For a section that failed as a whole: one row with the localized error stands in for the rows of
// its fields.
HalvexRow errorRow(LocalizedString title, const Qv_Answer& answer) {
  return HalvexRow::row(std::move(title), LocalizedString::halvexError(answer.error()).text());
}

// Lets the row makers return nothing for a field without an answer, and skips it here.
void append(std::vector<HalvexRow>& rows, std::optional<HalvexRow> row) {
  if (row) rows.push_back(std::move(*row));
}

}  // namespace

std::string shortenedFingerprint(const std::string& fingerprint) {
  const QString text = QString::fromStdString(fingerprint);
  // Counts whole code points rather than UTF-16 units, so the cut cannot split a surrogate pair.
  // Fewer than eight come back unchanged; "0123456789" becomes "01234567...".
  const QList<uint> points = text.toUcs4();
  if (points.size() < 8) return fingerprint;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 8).toStdString() + "...";
}

std::vector<HalvexRow> credentialRows(const platform::nexal::Profile& profile) {
  std::vector<HalvexRow> rows;
  rows.push_back(HalvexRow::header(LocalizedString::credentialInfoSectionTitleHeader()));
  rows.push_back(HalvexRow::row(LocalizedString::infoSectionTitleCreatedAt(),
                                formattedCreationDate(profile.created).toStdString()));
  HalvexRow fingerprint =
      HalvexRow::row(LocalizedString::infoSectionTitleRootFingerprint(), shortenedFingerprint(profile.rootFingerprint));
  // The row displays the shortened fingerprint, but the content meant for pasting is the full one.
  fingerprint.showsClipboardButton = true;
  fingerprint.pastableContent = profile.rootFingerprint;
  rows.push_back(std::move(fingerprint));
  rows.push_back(HalvexRow::row(LocalizedString::infoSectionTitleChainLength(), std::to_string(profile.chain.size())));
  return rows;
}

// A value gives its text and an error gives "Error: " with its message. Other answers give no row,
// so the list does not tell them apart from a field that was never there.
std::optional<HalvexRow> makeStringRow(const Qv_StringMaybe& field, LocalizedString title) {
  if (isValue(field.answer())) return HalvexRow::row(std::move(title), field.value());
  if (isError(field.answer())) return HalvexRow::row(std::move(title), "Error: " + field.answer().error());
  return std::nullopt;
}

// Follows the same rules as makeStringRow, with the value written as "true" or "false".
std::optional<HalvexRow> makeBoolRow(const Qv_BoolMaybe& field, LocalizedString title) {
  if (isValue(field.answer())) return HalvexRow::row(std::move(title), field.value() ? "true" : "false");
  if (isError(field.answer())) return HalvexRow::row(std::move(title), "Error: " + field.answer().error());
  return std::nullopt;
}

// Joins the parts that have a value: 14, 2, 1 and build 23C71 give "14.2.1 Build (23C71)". With no
// part present the text is empty, and halvexRows then adds no row.
std::string osVersionText(const Qv_Halvex::OSVersion& version) {
  std::string text;
  if (isValue(version.major().answer())) text += std::to_string(version.major().value());
  if (isValue(version.minor().answer())) text += "." + std::to_string(version.minor().value());
  if (isValue(version.patch().answer())) text += "." + std::to_string(version.patch().value());
  if (isValue(version.build().answer())) text += " Build (" + version.build().value() + ")";
  return text;
}

std::vector<std::string> softwareLines(const Qv_Halvex::SecuritySoftware& software) {
  std::vector<std::string> lines;
  for (const auto& entry : software.software()) {
    // A line needs both a name and an enabled state, so an entry lacking either is skipped. The
    // version is optional: "Tool version 3 is enabled" or "Tool is enabled".
    if (!isValue(entry.answer()) || !isValue(entry.name().answer()) || !isValue(entry.enabled().answer())) continue;
    std::string line = entry.name().value();
    if (isValue(entry.version().answer())) line += " version " + entry.version().value();
    line += entry.enabled().value() ? " is enabled" : " is disabled";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> volumeLines(const Qv_Halvex::Volumes& volumes) {
  std::vector<std::string> lines;
  const auto& filevault = volumes.filevault();
  if (isValue(filevault.answer())) {
    // This text stays for a value that is neither on nor off. An answer of type UNKNOWN gives the
    // same line below, whereas an error adds no line for the system drive.
    const char* status = "Unkown";
    if (filevault.value() == Qv_Halvex::Volumes::FILE_VAULT_ON) status = "On";
    if (filevault.value() == Qv_Halvex::Volumes::FILE_VAULT_OFF) status = "Off";
    lines.push_back(std::string("FileVault System Drive Status ") + status);
  } else if (filevault.answer().type() == device::UNKNOWN) {
    lines.emplace_back("FileVault System Drive Status Unkown");
  }
  for (const auto& volume : volumes.volumes()) {
    // Name, encryption and removability must all have values, because the sentence uses all three,
    // as in: Removable volume "Backup" is encrypted. An incomplete volume is left out and the rest
    // go on.
    if (!isValue(volume.answer()) || !isValue(volume.name().answer()) || !isValue(volume.is_encrypted().answer()) ||
        !isValue(volume.is_removable().answer())) {
      continue;
    }
    lines.push_back(std::string(volume.is_removable().value() ? "Removable" : "Non-removable") + " volume \"" +
                    volume.name().value() + "\"" +
                    (volume.is_encrypted().value() ? " is encrypted" : " is not encrypted"));
  }
  return lines;
}

std::optional<std::vector<HalvexRow>> halvexRows(const Qv_Halvex& message) {
  // No answer at all gives nullopt, which callers can tell from a list that holds just the header
  // because no field was answered.
  if (!message.has_answer()) return std::nullopt;
  std::vector<HalvexRow> rows;
  rows.push_back(HalvexRow::header(LocalizedString::halvexSectionTitleHeader()));
  append(rows, makeStringRow(message.app_version(), LocalizedString::halvexSubsectionTitleAppVersion()));

  const auto& device = message.device_type();
  // The section's own answer comes first: its fields are read only if it has a value, and each of
  // them may still produce an error row of its own.
  if (isValue(device.answer())) {
    append(rows, makeStringRow(device.model(), LocalizedString::halvexSubsectionTitleModel()));
    append(rows, makeBoolRow(device.is_jailbroken(), LocalizedString::halvexSubsectionTitleJailbroken()));
  } else if (isError(device.answer())) {
    rows.push_back(errorRow(LocalizedString::halvexSubsectionTitleDeviceType(), device.answer()));
  }

  const auto& auth = message.authentication();
  // Each setting gets its own row, so one that failed or was not answered does not affect the
  // others.
  if (isValue(auth.answer())) {
    append(rows, makeBoolRow(auth.is_password_set(), LocalizedString::halvexSubsectionTitlePassword()));
    append(rows, makeBoolRow(auth.is_biometrics_set(), LocalizedString::halvexSubsectionTitleBiometrics()));
    append(rows, makeBoolRow(auth.is_watch_authentication_enabled(), LocalizedString::halvexSubsectionTitleWatch()));
    append(rows, makeBoolRow(auth.is_secure_enclave_available(), LocalizedString::halvexSubsectionTitleSecureEnclave()));
  } else if (isError(auth.answer())) {
    rows.push_back(errorRow(LocalizedString::halvexSubsectionTitleAuthentication(), auth.answer()));
  }

  const auto& os = message.os_version();
  if (isValue(os.answer())) {
    std::string text = osVersionText(os);
    // A section can have a value while none of its parts do; the row is then left out rather than
    // shown blank.
    if (!text.empty()) rows.push_back(HalvexRow::row(LocalizedString::halvexSubsectionTitleOSVersion(), std::move(text)));
  } else if (isError(os.answer())) {
    rows.push_back(errorRow(LocalizedString::halvexSubsectionTitleOSVersion(), os.answer()));
  }

  const auto& software = message.security_software();
  if (isValue(software.answer())) {
    // The entries share a single row, with a blank line between them. If softwareLines skipped
    // every entry, there is no row.
    const auto lines = softwareLines(software);
    if (!lines.empty()) {
      rows.push_back(HalvexRow::row(LocalizedString::halvexSubsectionTitleSecuritySoftware(), joined(lines, "\n\n")));
    }
  } else if (isError(software.answer())) {
    rows.push_back(errorRow(LocalizedString::halvexSubsectionTitleSecuritySoftware(), software.answer()));
  }

  const auto& volumes = message.volumes();
  if (isValue(volumes.answer())) {
    // Works like the software section: the system drive's line, if there is one, comes first, then
    // the volumes in the message's order.
    const auto lines = volumeLines(volumes);
    if (!lines.empty()) rows.push_back(HalvexRow::row(LocalizedString::halvexSubsectionTitleVolumes(), joined(lines, "\n\n")));
  } else if (isError(volumes.answer())) {
    rows.push_back(errorRow(LocalizedString::halvexSubsectionTitleVolumes(), volumes.answer()));
  }
  return rows;
}

}  // namespace app::profiles::card
