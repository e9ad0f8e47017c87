#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "architecture/Enum.h"
#include "architecture/ValueText.h"
#include "architecture/detail/Traits.h"

namespace app::services {

// A secret text (a rendezvous or export code, pasted clipboard text, a feedback name, e-mail or
// comment). Effect labels carry it in full; a log line shows only its length.
struct Redacted {
  std::string_view text;
};

// "<redacted, N characters>", counted in UTF-8 code points.
std::string redactedLength(std::string_view text);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A secret payload: a text (or a text with a type of its own) shows its length; an optional
// one shows nil or the length; anything else only that it was left out.
template <class T>
void writeSecretPayload(architecture::TextWriter& out, const T& payload) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.raw(redactedLength(payload));
  } else if constexpr (requires { payload.rawValue; }) {
    writeSecretPayload(out, payload.rawValue);
  } else if constexpr (IsOptional<T>::value) {
    if (payload) {
      writeSecretPayload(out, *payload);
    } else {
      out.raw("nil");
    }
  } else {
    out.raw("<redacted>");
  }
}
}  // namespace detail

// Prints an enumeration of cases as case(payload), with the payload written by
// `writePayload(caseName, payload)`: for enumerations whose payloads print differently in a log
// line.
template <class Enum, class WritePayload>
void writeCases(architecture::TextWriter& out, const Enum& value, WritePayload&& writePayload) {
  std::visit(
      [&](const auto& alternative) {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        out.raw(Alternative::caseName);
        if constexpr (architecture::detail::CaseWithPayload<Alternative>) {
          out.raw("(");
          writePayload(Alternative::caseName, alternative.value);
          out.raw(")");
        }
      },
      architecture::detail::asVariant(value));
}

// Prints an enumeration of cases as usual; in the log rendering, the payload of each case named
// in `secretCases` is replaced by its length.
template <class Enum>
void writeWithSecrets(architecture::TextWriter& out, const Enum& value, std::initializer_list<std::string_view> secretCases) {
  writeCases(out, value, [&](std::string_view caseName, const auto& payload) {
    bool secret = false;
    if (out.forLog()) {
      for (auto name : secretCases) secret = secret || name == caseName;
    }
    if (secret) {
      detail::writeSecretPayload(out, payload);
    } else {
      architecture::detail::writePayload(out, payload);
    }
  });
}

}  // namespace app::services

template <>
struct architecture::ValueText<app::services::Redacted> {
  static void write(TextWriter& out, const app::services::Redacted& value) {
    if (out.forLog()) {
      out.raw(app::services::redactedLength(value.text));
    } else {
      out.string(value.text);
    }
  }
};
