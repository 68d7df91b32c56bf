#pragma once

#include <QImage>

namespace drv {

// The link indicator's picture (PaintIndicatorPixels) as an image for the Qt window.
QImage PaintIndicator(bool link_ok, int phase);

}  // namespace drv
