#pragma once

#include <QImage>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app::shell {

// The plain description of an alert: its texts and its buttons, in button order. The live
// alert builder shows neither the image nor the styles (every button looks the same); the styles
// decide which button the keys press.
struct AlertInfo {
  struct Action {
    enum class Style { default_, cancel, destructive };

    std::string title;
    Style style = Style::default_;
    // Runs when the user chooses the button; a button without one only closes the alert.
    std::function<void()> action;
  };

  std::optional<std::string> title;
  std::optional<QImage> image;
  std::optional<std::string> message;
  std::vector<Action> actions;
};

}  // namespace app::shell
