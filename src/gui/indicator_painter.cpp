/*
 * Copies the row-major pixel list from PaintIndicatorPixels into a square RGB32 QImage of side
 * IndicatorLook::kSize, taking pixel (x, y) from index y * kSize + x.
 */
#include "gui/indicator_painter.h"

#include "app/operator_view.h"

namespace drv {

QImage PaintIndicator(bool link_ok, int phase) {
  const IndicatorPixels pixels = PaintIndicatorPixels(link_ok, phase);
  QImage image(IndicatorLook::kSize, IndicatorLook::kSize, QImage::Format_RGB32);
  for (int y = 0; y < IndicatorLook::kSize; ++y) {
    for (int x = 0; x < IndicatorLook::kSize; ++x) {
      const Rgb& pixel = pixels[static_cast<std::size_t>(y * IndicatorLook::kSize + x)];
      image.setPixel(x, y, qRgb(pixel.red, pixel.green, pixel.blue));
    }
  }
  return image;
}

}  // namespace drv
