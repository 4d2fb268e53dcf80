#pragma once

// Draws a document offscreen through the real canvas, for pixel tests.

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/document.h"
#include "emulator/live/canvas_runner.h"
#include "emulator/scene/emulator_canvas.h"
#include "emulator/scene/emulator_element_registry.h"
#include "support/main_loop.h"

namespace qen::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// Records what the canvas asks of the runner; shows local feedback.
class RecordingRunner : public CanvasRunner {
 public:
  std::vector<std::string> calls;
  std::function<void()> refresh;

  Task<void> applyLocalFeedbackState(Json* element, std::string key) override {
    calls.push_back("feedback " + doc::text(doc::member(*element, "id")) + " " + key);
    if (doc::member(doc::objectOrEmpty(doc::member(*element, "states")), key)) doc::set(*element, "current_state", key);
    if (refresh) refresh();
    co_return;
  }
  void clearActionFlags(Json*) override {}
  Task<void> runActions(Json* list, Json* element, bool) override {
    std::string which = (list && !list->empty() && list->is_array()) ? doc::text(doc::member((*list)[0], "name")) : "";
    calls.push_back("run " + doc::text(doc::member(*element, "id")) + (which.empty() ? "" : " " + which));
    co_return;
  }
  Task<void> replayCachedLinkIdFeedback() override { co_return; }
  void requestPageStatesForPage(const std::string& id) override { calls.push_back("states " + id); }
};

class CanvasHarness {
 public:
  explicit CanvasHarness(Json document, int width = 0, int height = 0)
      : document(std::move(document)),
        canvas(this->document, runner,
               [this](const std::string& pageId, const std::string& id, std::function<void()> refresh, Json* element) {
                 registry.registerElement(pageId, id, std::move(refresh), element);
                 registered.push_back(id);
               },
               [this] { registry.clear(); }) {
    runner.refresh = [this] { dirty = true; };
    canvas.setInvalidateHandler([this] { dirty = true; });
    canvas.setViewport(width > 0 ? width : static_cast<int>(canvas.canvasWidth()),
                       height > 0 ? height : static_cast<int>(canvas.canvasHeight()));
  }

  // Draws until the start page is shown (or known to be unavailable), every
  // picture is loaded and nothing asks for another frame.
  void render() {
    for (int round = 0; round < 200; ++round) {
      dirty = false;
      registered.clear();
      canvas.renderFrame();
      runUntil([&] { return !canvas.loadingImages(); }, 10000);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      bool pagePending = canvas.startPage() == EmulatorCanvas::StartPage::pending;
      if (!dirty && !pagePending) return;
      if (pagePending)
        runUntil([&] { return canvas.startPage() != EmulatorCanvas::StartPage::pending; }, 10000);
    }
  }

  // Renders again and tells whether anything asked for another frame.
  bool renderAgainAsksForMore() {
    dirty = false;
    canvas.renderFrame();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return dirty;
  }

  // The whole backing picture, RGB only, row by row (none before the first
  // painted frame).
  std::vector<uint32_t> pixels() const {
    cairo_surface_t* s = canvas.backing();
    if (!s) return {};
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    std::vector<uint32_t> out;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        out.push_back(reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                        static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s))[x] &
                      0xFFFFFF);
    return out;
  }

  // The colour at a device pixel; black before the first painted frame (the
  // screen then shows the black behind it).
  Rgb pixel(int x, int y) const {
    cairo_surface_t* s = canvas.backing();
    if (!s) return Rgb{0, 0, 0};
    auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                  static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s));
    uint32_t v = row[x];
    return Rgb{static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)};
  }

  Json document;
  RecordingRunner runner;
  EmulatorElementRegistry registry;
  std::vector<std::string> registered;
  bool dirty = false;
  EmulatorCanvas canvas;
};

// A page document with the given elements, on a black-free white canvas.
inline Json pageDocument(Json elements, double width = 200, double height = 100, Json pageExtra = Json::object()) {
  Json page = {{"id", "p"}, {"name", "Page"}, {"background_color", "#ffffff"}, {"elements", std::move(elements)}};
  for (auto& [k, v] : pageExtra.items()) page[k] = v;
  return Json{{"global_width", width}, {"global_height", height}, {"pages", Json::array({page})}};
}

// A plain box element.
inline Json box(const std::string& id, double left, double top, double width, double height, const std::string& colour,
                Json extraStyle = Json::object(), Json attributes = Json::object()) {
  Json style = {{"left", std::to_string(left) + "px"},
                {"top", std::to_string(top) + "px"},
                {"width", std::to_string(width) + "px"},
                {"height", std::to_string(height) + "px"},
                {"background-color", colour}};
  for (auto& [k, v] : extraStyle.items()) style[k] = v;
  Json e = {{"id", id}, {"type", "button"}, {"states", {{"0", style}}}};
  if (!attributes.empty()) e["attributes"] = attributes;
  return e;
}

}  // namespace qen::testing
