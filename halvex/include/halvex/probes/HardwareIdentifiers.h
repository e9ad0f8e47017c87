#pragma once

#include <optional>
#include <string>
#include <utility>

#include "halvex/probes/Host.h"

namespace halvex {

// A fact that was read, or the statement that this platform does not have it.
template <class T>
class SupportedValue {
 public:
  static SupportedValue value(T fact) { return SupportedValue(std::move(fact)); }
  static SupportedValue unsupported() { return SupportedValue(); }

  bool isValue() const noexcept { return fact_.has_value(); }
  bool isUnsupported() const noexcept { return !fact_.has_value(); }
  // The fact; only for `value`.
  const T& fact() const { return *fact_; }

  friend bool operator==(const SupportedValue&, const SupportedValue&) = default;

 private:
  SupportedValue() = default;
  explicit SupportedValue(T fact) : fact_(std::move(fact)) {}
  std::optional<T> fact_;
};

// The machine's hardware UUID and serial number, as stored (no trimming, no change of case), or
// nothing when they cannot be read. Read afresh on every call.
std::optional<std::string> fetchHardwareUUID(const ProbeHost& host = liveHost());
std::optional<std::string> fetchHardwareSerialNumber(const ProbeHost& host = liveHost());

}  // namespace halvex
