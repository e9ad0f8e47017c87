#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QString>
#include <QUrl>

class QWidget;

namespace shared::ui {

// A style changes one object in place. Styles are plain function values; a style function (for
// example `layerBackgroundColor`) returns a new style that captures its arguments.
template <class T>
using Style = std::function<void(T&)>;

// Applies `first`, then `second`; a later style overwrites what an earlier one set.
template <class T>
Style<T> composedStyle(Style<T> first, Style<T> second) {
  return [first = std::move(first), second = std::move(second)](T& object) {
    first(object);
    second(object);
  };
}

// Left-to-right composition of any number of styles.
template <class T, class... Rest>
Style<T> composedStyle(Style<T> first, Style<T> second, Style<T> third, Rest... rest) {
  return composedStyle<T>(composedStyle<T>(std::move(first), std::move(second)), std::move(third),
                          std::move(rest)...);
}

// Styles written for a base class apply to a derived one.
template <class Derived, class Base>
Style<Derived> upcast(Style<Base> style) {
  return [style = std::move(style)](Derived& object) { style(static_cast<Base&>(object)); };
}

// The drawn backing of a widget: painted by one event filter before the widget paints (the
// background) and after it (the border). Created by `baseViewStyle`.
struct Layer {
  std::optional<QColor> backgroundColor;
  std::optional<QColor> borderColor;
  qreal borderWidth = 0;
  qreal cornerRadius = 0;
  bool masksToBounds = false;
  std::optional<QColor> shadowColor;
  QPointF shadowOffset;
  qreal shadowRadius = 0;
  qreal shadowOpacity = 0;
};

// The widget's layer, or null when it has none.
Layer* layerOf(const QWidget& widget);
// The widget's layer, created on first use (the "wants a layer" step).
Layer& ensureLayer(QWidget& widget);
// Applies the layer's mask and shadow to the widget after a change of its record, and repaints.
void layerDidChange(QWidget& widget);

// Marks the widget as laid out by its holder (kept for parity with the styles that set it).
inline constexpr const char* kLaidOutByHolderProperty = "corvaneLaidOutByHolder";

// The base view style: laid out by its holder, with a layer.
const Style<QWidget>& baseViewStyle();

// Layer styles; each starts with the base view style.
Style<QWidget> layerBackgroundColor(QColor color);
Style<QWidget> layerBorderColor(QColor color);
Style<QWidget> layerBorderWidth(qreal width);
Style<QWidget> layerCornerRadius(qreal radius);
Style<QWidget> layerShadow(QColor color);
// A shadow in the light appearance; in the dark one it removes any shadow and touches nothing
// else (no base view style, no new layer).
Style<QWidget> appearanceShadow(bool isDark);

}  // namespace shared::ui
