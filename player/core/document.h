#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qen {

// The decoded project document: a generic tree whose objects keep their keys in
// document order (the first-state rule and first-key fallbacks depend on it).
using ProjectDocument = nlohmann::ordered_json;
using Json = nlohmann::ordered_json;

// An RGBA colour, channels 0..255 and alpha 0..1.
struct Colour {
  int red = 0;
  int green = 0;
  int blue = 0;
  double alpha = 1.0;
  bool operator==(const Colour&) const = default;
};

// The reading conventions of the document. Every read of a document value goes
// through these; a missing or unusable value gives the default, never an error.
namespace doc {

// The member `key` of an object, or null when `node` is no object or lacks it.
const Json* member(const Json& node, std::string_view key);
Json* member(Json& node, std::string_view key);
const Json* member(const Json* node, std::string_view key);

// Text form: strings unchanged, integers in decimal, reals keeping a decimal
// point ("1.5", "0.0"), booleans "true"/"false", null and absence "".
std::string text(const Json& value);
std::string text(const Json* value);
std::optional<std::string> textIfPresent(const Json* value);  // null / absent -> none
std::string trimmedText(const Json* value);

// "0" means off; anything else, absence included, means on.
bool flag(const Json* value);

// Every "px" removed, trimmed, read as a real; else `fallback`.
double pxNumber(const Json* value, double fallback);

// Text read as a whole number; else `fallback`.
long long integerText(const Json* value, long long fallback);

// A JSON number (integer or real); text is not converted.
double number(const Json* value, double fallback);

// Only the JSON value true counts.
bool boolean(const Json* value);

// "#RRGGBB", "#AARRGGBB", "rgba(r, g, b[, a])" or "transparent"/empty (none).
std::optional<Colour> colour(const Json* value);
std::optional<Colour> parseColour(std::string_view text);

// A path value: absolute as written, or joined to the project folder.
std::optional<std::string> path(const Json* value, std::string_view projectFolder);

// Sub-objects and lists read as empty when missing or of another kind.
// Sets `key` of an object (turning a non-object into an empty object first).
// Unlike `object[key] = value`, adding a key never deep-copies the other
// members: the ordered object is a vector of (const key, value) pairs, which
// the vector copies rather than moves when it grows.
Json& set(Json& object, std::string_view key, Json value);

// Gives back the spare capacity of every object and list in the tree (a
// parse grows them by doubling), moving values rather than copying them.
// Values, keys and their order stay as they were; only the addresses of
// values inside a compacted container change. Recursion follows the tree's
// nesting, so the tree must be of bounded depth.
void compact(Json& tree);

const Json& objectOrEmpty(const Json* value);
const Json& arrayOrEmpty(const Json* value);

}  // namespace doc
}  // namespace qen
