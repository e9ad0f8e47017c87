#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvex/model/Halvex_v2.h"
#include "halvex/probes/Host.h"

namespace halvex {

// The FileVault status from "/usr/bin/fdesetup status": on, off or unknown (never absent).
std::optional<Halvex_v2::Hardware::FileVaultStatus> getFileVaultStatus(const ProbeHost& host = liveHost());

// The status a finished run of the FileVault tool reports: unknown unless it succeeded; then on
// when its output holds "FileVault is On.", else off when it holds "FileVault is Off.", else
// unknown.
Halvex_v2::Hardware::FileVaultStatus fileVaultStatusFrom(const ProcessResult& run);

// The facts that can be looked up for a volume.
enum class DiskDescriptionKey { name, isEncrypted, isRemovable };

// The fact's key in a disk description ("DAVolumeName", "DAMediaEncrypted", "DAMediaRemovable").
std::string_view rawValue(DiskDescriptionKey key) noexcept;
// The fact's resource key ("NSURLVolumeNameKey", "NSURLVolumeIsEncryptedKey",
// "NSURLVolumeIsRemovableKey"), used when the disk description has nothing of the asked kind.
std::string_view fallback(DiskDescriptionKey key) noexcept;

// A mounted volume, known by its mount point. Making one reads nothing.
class Volume {
 public:
  explicit Volume(std::string url, const ProbeHost& host = liveHost()) : url_(std::move(url)), host_(&host) {}

  // The volume's mount point.
  const std::string& url() const noexcept { return url_; }

  // One fact of the volume as a `T` (std::string for `name`, bool for the two flags): from the
  // disk description when it holds an entry of that kind, else from the volume's resource values;
  // nothing when neither has one. Every lookup asks afresh.
  template <class T>
  std::optional<T> descriptionValueFor(DiskDescriptionKey key) const;

 private:
  template <class T>
  std::optional<T> fallbackDescriptionValueFor(std::string_view key) const;

  std::string url_;
  const ProbeHost* host_;
};

extern template std::optional<std::string> Volume::descriptionValueFor<std::string>(DiskDescriptionKey) const;
extern template std::optional<bool> Volume::descriptionValueFor<bool>(DiskDescriptionKey) const;
extern template std::optional<std::int64_t> Volume::descriptionValueFor<std::int64_t>(DiskDescriptionKey) const;

}  // namespace halvex
