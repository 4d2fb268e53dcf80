// The readers of element style values: colours ("#RRGGBB", "#AARRGGBB",
// "rgba(...)"), pixel numbers ("12px"), font weights and icon glyph codes
// ("&#xE88A;", "\uE88A", "0xE88A"...) on the raw input text, then, when the
// input is a JSON object, every typed reading of it as a state's style.
// Whatever the text, the readings stay in their documented ranges.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/document.h"
#include "core/json_nesting.h"
#include "core/text.h"
#include "emulator/scene/element_style.h"
#include "emulator/scene/icon_symbol.h"
#include "emulator/scene/state_helpers.h"
#include "fuzz_support.h"

using namespace qen;

namespace {

// No colour at all passes; only one that was read must have channels within 0..255 and alpha
// within 0..1.
void checkColour(const std::optional<Colour>& colour, const char* what) {
  if (!colour) return;
  auto channel = [](int v) { return v >= 0 && v <= 255; };
  // The alpha tests are negated so that NaN fails too: every comparison with NaN is false, so
  // `alpha < 0 || alpha > 1` would let it through.
  if (!channel(colour->red) || !channel(colour->green) || !channel(colour->blue) || !(colour->alpha >= 0) ||
      !(colour->alpha <= 1))
    fuzz::fail(std::string(what) + " out of range");
}

// Rejects NaN and both infinities, but sets no range: a negative width passes.
void checkFinite(double value, const char* what) {
  if (!std::isfinite(value)) fuzz::fail(std::string(what) + " is not finite");
}

// Only these five steps pass; 350 or 900 aborts the run.
void checkWeight(int weight) {
  if (weight != 300 && weight != 400 && weight != 500 && weight != 600 && weight != 700)
    fuzz::fail("font weight " + std::to_string(weight));
}

void readText(const std::string& text) {
  checkColour(doc::parseColour(text), "colour");
  // Both pixel readers take a JSON value, so the text is wrapped as a JSON string. Their results
  // are not compared with each other.
  Json value = text;
  checkFinite(doc::pxNumber(&value, 0), "px number");
  checkFinite(StateHelpers::parsePx(&value, 0), "px number");
  checkWeight(ElementStyle::fontWeight(text));
  if (auto glyph = IconSymbol::parseGlyph(text); glyph && glyph->empty()) fuzz::fail("empty glyph");
}

void readStyle(const Json& json) {
  // isolateProcess makes no folder of this name.
  ElementStyle style(json, fuzz::scratchFolder() + "/no-project");
  for (double v : {style.left(), style.top(), style.width(), style.height(), style.borderWidth(),
                   style.borderRadius(), style.textOffsetX(), style.textOffsetY(), style.fontSize()})
    checkFinite(v, "style number");
  double opacity = style.opacity();
  if (!(opacity >= 0 && opacity <= 1)) fuzz::fail("opacity out of range");
  checkColour(style.backgroundColor(), "background colour");
  checkColour(style.borderColor(), "border colour");
  checkColour(style.textColor(), "text colour");
  (void)style.borderStyle();
  (void)style.text();
  (void)style.fontFamily();
  (void)style.streamUrl();
  (void)style.imagePath();
  (void)style.iconGlyph();
  (void)style.iconPath();
  // The assembled structures are checked as well as the single getters, since they are what
  // carries the values onward.
  BoxDecoration box = style.toDecoration();
  checkColour(box.fill, "fill");
  checkColour(box.borderColour, "border");
  checkFinite(box.borderWidth, "border width");
  checkFinite(box.radius, "radius");
  TextStyle label = style.toTextStyle();
  checkWeight(label.weight);
  checkColour(label.colour, "label colour");
  checkFinite(label.size, "label size");
  TextStyle icon = IconSymbol::textStyle(json);
  checkColour(icon.colour, "icon colour");
  checkFinite(icon.size, "icon size");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Must run before readStyle, which builds its folder from the scratch path; that path is empty
  // until then.
  fuzz::isolateProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  readText(text);
  // Nesting is bounded on the raw text, before the parser builds anything from it.
  if (!jsonNestingWithin(text, 16)) return 0;
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // turns away.
  Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return 0;
  readStyle(json);
  // Gives the text readers bare values: {"a":"12px"} was first read whole, braces included, and
  // now as 12px. Strings nested deeper are not visited.
  for (const auto& [key, value] : json.items())
    if (value.is_string()) readText(value.get<std::string>());
  return 0;
}
