#pragma once

// Keyboard use of the kit: a focus ring around the control that has keyboard focus, and the
// Return and Escape keys of a screen.

#include <functional>

#include <QAbstractButton>
#include <QWidget>

namespace shared::ui {

// The ring's look: 3 points outside the control, in the focus blue.
inline constexpr int kFocusRingOutset = 3;
QColor focusRingColor();

// Makes `control` draw the focus ring while it has keyboard focus. The ring goes around `around`
// when given (a text view inside its frame rings the frame), else around the control.
void showsFocusRing(QWidget& control, QWidget* around = nullptr);

// The ring's widget while one is shown, else null.
QWidget* shownFocusRing();

// A screen's keys: while the focus is inside `scope` (or on it), Return and Enter press the
// button `defaultButton` names and Escape the one `cancelButton` names, if it is shown and
// enabled at the time. Keys that a focused control uses itself (a button's own Return and Space,
// new lines in a multi-line text) stay with it. Either function may be empty or answer null.
void installDialogKeys(QWidget& scope, std::function<QAbstractButton*()> defaultButton,
                       std::function<QAbstractButton*()> cancelButton);

}  // namespace shared::ui
