/*
 * Reads the FileVault state from a tool's output and single facts about a volume through the probe
 * host. A volume lookup asks the host for a fresh disk description on each call; a missing
 * description, a missing entry or an entry of another kind sends it on to the volume's resource
 * value under a second key. Both routes end in factAs, which yields a value only when the stored
 * kind fits the requested type.
 */
#include "halvex/probes/Volumes.h"

#include <type_traits>

namespace halvex {
namespace {

using FileVaultStatus = Halvex_v2::Hardware::FileVaultStatus;

// The fact as a `T`, when it is of that kind.
template <class T>
std::optional<T> factAs(const ProbeHost::VolumeFact& fact) {
  using Kind = ProbeHost::VolumeFact::Kind;
  // The chain has no final else, so any other T still compiles and yields nullopt for every fact.
  if constexpr (std::is_same_v<T, std::string>) {
    if (fact.kind == Kind::text) return fact.text;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (fact.kind == Kind::boolean) return fact.boolean;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (fact.kind == Kind::number) return fact.number;
  }
  return std::nullopt;
}

}  // namespace

FileVaultStatus fileVaultStatusFrom(const ProcessResult& run) {
  // Success is tested first, so a failed run stays unknown even if its output contains one of the
  // sentences below.
  if (!run.succeeded()) return FileVaultStatus::unknown;
  if (run.standardOutput.find("FileVault is On.") != std::string::npos) return FileVaultStatus::on;
  if (run.standardOutput.find("FileVault is Off.") != std::string::npos) return FileVaultStatus::off;
  return FileVaultStatus::unknown;
}

// The optional is filled on every return: a failed run shows up as unknown, not as nullopt.
std::optional<FileVaultStatus> getFileVaultStatus(const ProbeHost& host) {
  return fileVaultStatusFrom(host.run("/usr/bin/fdesetup", std::vector<std::string>{"status"}));
}

std::string_view rawValue(DiskDescriptionKey key) noexcept {
  switch (key) {
    case DiskDescriptionKey::name: return "DAVolumeName";
    case DiskDescriptionKey::isEncrypted: return "DAMediaEncrypted";
    case DiskDescriptionKey::isRemovable: return "DAMediaRemovable";
  }
  return {};
}

std::string_view fallback(DiskDescriptionKey key) noexcept {
  switch (key) {
    case DiskDescriptionKey::name: return "NSURLVolumeNameKey";
    case DiskDescriptionKey::isEncrypted: return "NSURLVolumeIsEncryptedKey";
    case DiskDescriptionKey::isRemovable: return "NSURLVolumeIsRemovableKey";
  }
  return {};
}

template <class T>
std::optional<T> Volume::descriptionValueFor(DiskDescriptionKey key) const {
  const auto description = host_->diskDescription(url_);
  if (!description) return fallbackDescriptionValueFor<T>(fallback(key));
  const auto entry = description->find(rawValue(key));
  if (entry == description->end()) return fallbackDescriptionValueFor<T>(fallback(key));
  if (auto value = factAs<T>(entry->second)) return value;
  // An entry of another kind counts as missing.
  return fallbackDescriptionValueFor<T>(fallback(key));
}

template <class T>
std::optional<T> Volume::fallbackDescriptionValueFor(std::string_view key) const {
  const auto value = host_->volumeResourceValue(url_, key);
  if (!value) return std::nullopt;
  return factAs<T>(*value);
}

// The template bodies live in this source file, so each type used elsewhere needs an instantiation
// here, or the caller fails to link.
template std::optional<std::string> Volume::descriptionValueFor<std::string>(DiskDescriptionKey) const;
template std::optional<bool> Volume::descriptionValueFor<bool>(DiskDescriptionKey) const;
template std::optional<std::int64_t> Volume::descriptionValueFor<std::int64_t>(DiskDescriptionKey) const;

}  // namespace halvex
