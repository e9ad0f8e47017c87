#pragma once

#include <string>
#include <utility>
#include <variant>

#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/ValueText.h"

namespace shared {

// The programs' generic error: a failure that carries nothing but a text. Two errors are equal
// when their texts are equal.
struct RuntimeError : std::variant<architecture::Case<"description", std::string>> {
  using variant::variant;

  static RuntimeError description(std::string text) {
    return RuntimeError(architecture::Case<"description", std::string>{std::move(text)});
  }

  // The carried text.
  const std::string& localizedDescription() const { return std::get<0>(*this).value; }
};

}  // namespace shared

ARCHITECTURE_DISPLAY_NAME("RuntimeError", shared::RuntimeError);
