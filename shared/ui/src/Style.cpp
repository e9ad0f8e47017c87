#include "shared/ui/Style.h"

#include <QEvent>

#include "shared/ui/Appearance.h"
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>

// The blur the widgets library's drop-shadow filter uses; exported by that library, not declared
// in its public headers.
void qt_blurImage(QPainter* painter, QImage& blurImage, qreal radius, bool quality, bool alphaOnly, int transposed);

namespace shared::ui {

namespace {

// The drop shadow of QGraphicsDropShadowEffect, drawn with the same steps, but its blurred shadow
// image is kept while the widget's own rendering stays the same: a repaint of the widget (a
// slide, a neighbour's update) then costs two image draws instead of a blur of the whole
// widget. What reaches the screen is what the plain effect draws.
class CachedDropShadowEffect final : public QGraphicsDropShadowEffect {
 public:
  using QGraphicsDropShadowEffect::QGraphicsDropShadowEffect;

 protected:
  void draw(QPainter* painter) override {
    if (blurRadius() <= 0 && offset().isNull()) {
      drawSource(painter);
      return;
    }
    QPoint origin;
    const QPixmap pixmap = sourcePixmap(Qt::DeviceCoordinates, &origin, PadToEffectiveBoundingRect);
    if (pixmap.isNull()) return;
    const QImage source = pixmap.toImage();
    if (source != source_ || blurRadius() != radius_ || offset() != offset_ || color() != color_) {
      shadow_ = makeShadow(pixmap);
      source_ = source;
      radius_ = blurRadius();
      offset_ = offset();
      color_ = color();
    }
    const QTransform restore = painter->worldTransform();
    painter->setWorldTransform(QTransform());
    painter->drawImage(QPointF(origin), shadow_);
    painter->drawPixmap(QPointF(origin), pixmap, QRectF());
    painter->setWorldTransform(restore);
  }

 private:
  QImage makeShadow(const QPixmap& pixmap) const {
    QImage shifted(pixmap.size(), QImage::Format_ARGB32_Premultiplied);
    shifted.setDevicePixelRatio(pixmap.devicePixelRatio());
    shifted.fill(0);
    QPainter painter(&shifted);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawPixmap(offset(), pixmap);
    painter.end();
    // Only the alpha channel is blurred; the colour then fills what the blur covers.
    QImage shadow(shifted.size(), QImage::Format_ARGB32_Premultiplied);
    shadow.setDevicePixelRatio(pixmap.devicePixelRatio());
    shadow.fill(0);
    QPainter blur(&shadow);
    qt_blurImage(&blur, shifted, blurRadius(), false, true, 0);
    blur.end();
    QPainter tint(&shadow);
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(shadow.rect(), color());
    tint.end();
    return shadow;
  }

  QImage source_;
  QImage shadow_;
  qreal radius_ = -1;
  QPointF offset_;
  QColor color_;
};

constexpr const char* kLayerObjectName = "corvane.layer";

// Holds a widget's layer record and paints it around the widget's own painting.
class LayerObject final : public QObject {
 public:
  explicit LayerObject(QWidget& widget) : QObject(&widget) {
    setObjectName(QString::fromLatin1(kLayerObjectName));
    widget.installEventFilter(this);
  }

  Layer layer;

  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr) return false;
    if (event->type() == QEvent::Resize) {
      applyMask(*widget);
      return false;
    }
    if (event->type() != QEvent::Paint || painting_) return false;
    paintBackground(*widget);
    // Let the widget paint itself, then draw the border over it, as a layer border sits above
    // the layer's content.
    painting_ = true;
    static_cast<QObject*>(widget)->event(event);
    painting_ = false;
    paintBorder(*widget);
    return true;
  }

  QPainterPath shape(const QWidget& widget, qreal inset) const {
    QPainterPath path;
    const QRectF bounds = QRectF(widget.rect()).adjusted(inset, inset, -inset, -inset);
    path.addRoundedRect(bounds, layer.cornerRadius, layer.cornerRadius);
    return path;
  }

  // A layer whose background is opaque and square fills every pixel of the widget before the
  // widget paints: the widget is then marked as painting all of itself, so Qt neither fills its
  // background first (an auto-filled or top-level widget) nor paints what lies beneath it (a
  // sibling or parent that it covers). A rounded or see-through background, and a widget that
  // was marked by its own code, are left as they are.
  void applyOpacity(QWidget& widget) {
    const bool opaque = layer.backgroundColor && layer.backgroundColor->alpha() == 255 && layer.cornerRadius <= 0;
    if (opaque == markedOpaque_) return;
    if (opaque && widget.testAttribute(Qt::WA_OpaquePaintEvent)) return;
    widget.setAttribute(Qt::WA_OpaquePaintEvent, opaque);
    markedOpaque_ = opaque;
  }

  void applyMask(QWidget& widget) const {
    if (layer.masksToBounds && layer.cornerRadius > 0) {
      widget.setMask(QRegion(shape(widget, 0).toFillPolygon().toPolygon()));
    } else if (layer.masksToBounds) {
      widget.setMask(QRegion(widget.rect()));
    } else {
      widget.clearMask();
    }
  }

 private:
  void paintBackground(QWidget& widget) const {
    if (!layer.backgroundColor || layer.backgroundColor->alpha() == 0) return;
    QPainter painter(&widget);
    // A square background covers whole pixels: a plain fill, without the path rasterizer.
    if (layer.cornerRadius <= 0) {
      painter.fillRect(widget.rect(), *layer.backgroundColor);
      return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape(widget, 0), *layer.backgroundColor);
  }

  void paintBorder(QWidget& widget) const {
    if (!layer.borderColor || layer.borderWidth <= 0) return;
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(*layer.borderColor);
    pen.setWidthF(layer.borderWidth);
    painter.setPen(pen);
    painter.drawPath(shape(widget, layer.borderWidth / 2));
  }

  bool painting_ = false;
  bool markedOpaque_ = false;
};

LayerObject* layerObjectOf(const QWidget& widget) {
  return widget.findChild<LayerObject*>(QString::fromLatin1(kLayerObjectName), Qt::FindDirectChildrenOnly);
}

Style<QWidget> withBase(std::function<void(QWidget&, Layer&)> step) {
  return [step = std::move(step)](QWidget& widget) {
    baseViewStyle()(widget);
    step(widget, ensureLayer(widget));
    layerDidChange(widget);
  };
}

}  // namespace

Layer* layerOf(const QWidget& widget) {
  auto* object = layerObjectOf(widget);
  return object != nullptr ? &object->layer : nullptr;
}

Layer& ensureLayer(QWidget& widget) {
  if (auto* object = layerObjectOf(widget)) return object->layer;
  return (new LayerObject(widget))->layer;
}

void layerDidChange(QWidget& widget) {
  auto* object = layerObjectOf(widget);
  if (object == nullptr) return;
  const Layer& layer = object->layer;
  object->applyMask(widget);
  object->applyOpacity(widget);
  if (layer.shadowColor && layer.shadowOpacity > 0) {
    auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(widget.graphicsEffect());
    if (effect == nullptr) {
      effect = new CachedDropShadowEffect(&widget);
      widget.setGraphicsEffect(effect);
    }
    QColor color = *layer.shadowColor;
    color.setAlphaF(static_cast<float>(layer.shadowOpacity));
    effect->setColor(color);
    effect->setOffset(layer.shadowOffset);
    effect->setBlurRadius(layer.shadowRadius * 2);
  } else if (qobject_cast<QGraphicsDropShadowEffect*>(widget.graphicsEffect()) != nullptr) {
    widget.setGraphicsEffect(nullptr);
  }
  widget.update();
}

const Style<QWidget>& baseViewStyle() {
  static const Style<QWidget> style = [](QWidget& widget) {
    widget.setProperty(kLaidOutByHolderProperty, true);
    ensureLayer(widget);
  };
  return style;
}

Style<QWidget> layerBackgroundColor(QColor color) {
  return withBase([color](QWidget&, Layer& layer) { layer.backgroundColor = color; });
}

Style<QWidget> layerBorderColor(QColor color) {
  return withBase([color](QWidget&, Layer& layer) { layer.borderColor = color; });
}

Style<QWidget> layerBorderWidth(qreal width) {
  return withBase([width](QWidget&, Layer& layer) { layer.borderWidth = width; });
}

Style<QWidget> layerCornerRadius(qreal radius) {
  return withBase([radius](QWidget&, Layer& layer) {
    layer.cornerRadius = radius;
    layer.masksToBounds = true;
  });
}

Style<QWidget> layerShadow(QColor color) {
  return withBase([color](QWidget&, Layer& layer) {
    layer.masksToBounds = false;
    layer.shadowOffset = QPointF(0, 0);
    layer.shadowRadius = 4;
    layer.shadowOpacity = 0.5;
    layer.shadowColor = color;
  });
}

Style<QWidget> appearanceShadow(bool isDark) {
  if (!isDark) return layerShadow(palette::shadowGrey());
  return [](QWidget& widget) {
    Layer* layer = layerOf(widget);
    if (layer == nullptr) return;
    layer->masksToBounds = false;
    layer->shadowOffset = QPointF(0, 0);
    layer->shadowRadius = 0;
    layer->shadowOpacity = 0;
    layerDidChange(widget);
  };
}

}  // namespace shared::ui
