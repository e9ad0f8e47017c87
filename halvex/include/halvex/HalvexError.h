#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace halvex {

// The Halvex library's one error type. It has a single case, `description`, which carries the
// text a caller shows or logs for the failure, unchanged.
class HalvexError {
 public:
  // The one case: an error carrying `text`.
  static HalvexError description(std::string text) { return HalvexError(std::move(text)); }

  // Wraps any other error as `description` carrying that error's own description.
  static HalvexError from(const std::exception& error);
  static HalvexError from(std::string_view localizedDescription);

  // The carried text; always present.
  std::optional<std::string> errorDescription() const { return text_; }
  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const HalvexError&, const HalvexError&) = default;

 private:
  explicit HalvexError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace halvex
