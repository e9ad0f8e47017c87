#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <variant>

#include "architecture/Never.h"

namespace architecture {

// The name of an enumeration case, usable as a template argument: Case<"onInitialized", ...>.
template <std::size_t N>
struct CaseName {
  constexpr CaseName(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N]{};
};

// One case of an enumeration with payloads. An enumeration is a type derived from
// std::variant of its cases, in declaration order:
//
//   struct CardAction : std::variant<Case<"delete">, Case<"rename", std::string>> {
//     using variant::variant;
//   };
//
// Such a type prints as case(payload) by itself (ValueText.h), compares by case and payload, and
// gets extract and embed pairs from casePath<Enum, TheCase>() (CasePath.h).
template <CaseName Name, class Payload = void>
struct Case {
  static constexpr std::string_view caseName = Name.view();
  using PayloadType = Payload;

  Payload value;

  friend bool operator==(const Case&, const Case&) = default;
};

// A case without a payload.
template <CaseName Name>
struct Case<Name, void> {
  static constexpr std::string_view caseName = Name.view();
  using PayloadType = void;

  friend bool operator==(const Case&, const Case&) = default;
};

}  // namespace architecture
