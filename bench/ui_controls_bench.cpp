// A text button's hover repaint beside filling a plain widget of the same size, and a QR view
// showing a nine-character code beside bare libqrencode encoding.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QPainter>
#include <qrencode.h>

#include "app/ui/CodeViews.h"
#include "shared/ui/Button.h"
#include "shared/ui/Fonts.h"

namespace {

// The first caller creates the application and later benchmarks share it, since Qt allows only one
// at a time.
QApplication& app() {
  static int argc = 1;
  static char name[] = "ui_controls_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* made = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *made;
}

// Enter, paint, leave, paint: two background changes each drawn once.
void BM_TextButtonHoverRepaint(benchmark::State& state) {
  app();
  // Reports the application as active at all times, whatever the offscreen platform says.
  shared::ui::Button::setApplicationActiveSource([] { return true; });
  namespace T = shared::ui::TextButtonStyle;
  shared::ui::TextButton button;
  shared::ui::composedStyle(T::text(QStringLiteral("Continue")), T::font(shared::ui::buttonFont()),
                            T::color(shared::ui::palette::primaryBlue),
                            T::selectionColor(shared::ui::palette::primaryBlueSelected), T::padded())(button);
  // Comes after the style is applied, because the text, font and padding can change the size hint.
  button.resize(button.sizeHint());
  QImage target(button.size(), QImage::Format_ARGB32_Premultiplied);
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QEvent leave(QEvent::Leave);
  for (auto _ : state) {
    // sendEvent delivers at once, so the button has handled the event before render; a posted one
    // would wait for an event loop that never runs here.
    QApplication::sendEvent(&button, &enter);
    button.render(&target);
    QApplication::sendEvent(&button, &leave);
    button.render(&target);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TextButtonHoverRepaint);

// The plain alternative: a widget whose paint fills its rectangle, drawn twice with two colours.
class FillWidget : public QWidget {
 public:
  QColor fill;
 protected:
  // The temporary painter is destroyed at the end of the statement, so painting has ended before
  // the handler returns.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), fill); }
};

void BM_PlainWidgetFillRepaint(benchmark::State& state) {
  app();
  FillWidget widget;
  widget.resize(120, 36);
  QImage target(widget.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    // Set without update(), as render paints straight into the image: 120 by 36 makes 4320 pixels
    // a fill, 8640 a pass.
    widget.fill = QColor(44, 88, 181);
    widget.render(&target);
    widget.fill = QColor(88, 126, 208);
    widget.render(&target);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainWidgetFillRepaint);

void BM_QRCodeViewSet(benchmark::State& state) {
  app();
  app::ui::QRCodeView view;
  for (auto _ : state) {
    view.set(QStringLiteral("ABC123XYZ"));
    benchmark::DoNotOptimize(view.imageView().image().constBits());
  }
}
BENCHMARK(BM_QRCodeViewSet);

void BM_BareQrencode(benchmark::State& state) {
  static const unsigned char data[] = "ABC123XYZ";
  for (auto _ : state) {
    // 9 is the length of the text without its closing NUL (the array holds 10 bytes); version 0
    // lets the library pick the smallest symbol that fits.
    QRcode* code = QRcode_encodeData(9, data, 0, QR_ECLEVEL_M);
    benchmark::DoNotOptimize(code->data);
    // The caller owns the result, so each pass frees its own, and the free is part of the time.
    QRcode_free(code);
  }
}
BENCHMARK(BM_BareQrencode);

}  // namespace

BENCHMARK_MAIN();
