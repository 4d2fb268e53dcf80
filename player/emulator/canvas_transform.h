#pragma once

#include <algorithm>

namespace qen {

// The design canvas scaled uniformly into a widget and centred between black
// bars; positions map back into canvas units by the same transform.
struct CanvasTransform {
  double scale = 1;
  double offsetX = 0;
  double offsetY = 0;

  static CanvasTransform fit(double widgetWidth, double widgetHeight, double canvasWidth, double canvasHeight) {
    CanvasTransform t;
    if (canvasWidth <= 0 || canvasHeight <= 0 || widgetWidth <= 0 || widgetHeight <= 0) return t;
    t.scale = std::min(widgetWidth / canvasWidth, widgetHeight / canvasHeight);
    t.offsetX = (widgetWidth - canvasWidth * t.scale) / 2;
    t.offsetY = (widgetHeight - canvasHeight * t.scale) / 2;
    return t;
  }

  double toDeviceX(double x) const { return offsetX + x * scale; }
  double toDeviceY(double y) const { return offsetY + y * scale; }
  double toCanvasX(double x) const { return (x - offsetX) / scale; }
  double toCanvasY(double y) const { return (y - offsetY) / scale; }
};

}  // namespace qen
