/*
 * Reads values out of a JSON tree whose members may be missing or of an unexpected type. Lookups
 * return a null pointer when nothing is found and the readers accept it, so calls chain without
 * checks in between. Several readers turn the value into text and parse that, which treats 5 and
 * "5" alike, while number and boolean insist on the JSON type. The functions that change a tree,
 * set and compact, may move its members and so invalidate pointers taken earlier.
 */
#include "core/document.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "core/text.h"

namespace qen::doc {

namespace {
const Json& emptyObject() {
  static const Json value = Json::object();
  return value;
}
const Json& emptyArray() {
  static const Json value = Json::array();
  return value;
}
}  // namespace

// A member holding JSON null is found and gives a non-null pointer, unlike an absent one.
const Json* member(const Json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

Json* member(Json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

const Json* member(const Json* node, std::string_view key) { return node ? member(*node, key) : nullptr; }

std::string text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return text::realText(value.get<double>());
    case Json::value_t::null:
    case Json::value_t::discarded: return "";
    // Lists and objects: their JSON text; broken UTF-8 is replaced rather than thrown on.
    default: return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string text(const Json* value) { return value ? text(*value) : std::string(); }

std::optional<std::string> textIfPresent(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  return text(*value);
}

std::string trimmedText(const Json* value) { return text::trim(text(value)); }

// Only the text "0" reads as false, so the number 0 and the string "0" do, while a missing value,
// null and JSON false read as true.
bool flag(const Json* value) { return !value || text(*value) != "0"; }

double pxNumber(const Json* value, double fallback) {
  if (!value || value->is_null()) return fallback;
  return text::parseReal(text::replaceAll(text(*value), "px", "")).value_or(fallback);
}

long long integerText(const Json* value, long long fallback) {
  if (!value || value->is_null()) return fallback;
  return text::parseWholeNumber(text(*value)).value_or(fallback);
}

double number(const Json* value, double fallback) {
  if (!value || !value->is_number()) return fallback;
  double v = value->get<double>();
  return std::isfinite(v) ? v : fallback;
}

bool boolean(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::optional<Colour> parseColour(std::string_view raw) {
  std::string s = text::trim(raw);
  if (s.empty() || s == "transparent") return std::nullopt;
  if (text::startsWith(s, "rgba")) {
    // Strip every "rgba(" / "rgb(" and ")" and split the rest at commas.
    std::string inner = text::replaceAll(text::replaceAll(text::replaceAll(s, "rgba(", ""), "rgb(", ""), ")", "");
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t comma = inner.find(',', start);
      parts.push_back(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (parts.size() >= 3) {
      auto channel = [](const std::string& p) {
        // Out-of-range channels wrap instead of clamping: 300 gives 44 and -1 gives 255, the added
        // 256 keeping the remainder from being negative.
        long long v = text::parseWholeNumber(p).value_or(0);
        return static_cast<int>(((v % 256) + 256) % 256);
      };
      Colour c{channel(parts[0]), channel(parts[1]), channel(parts[2]), 1.0};
      if (parts.size() >= 4) c.alpha = std::clamp(text::parseReal(parts[3]).value_or(1.0), 0.0, 1.0);
      return c;
    }
  }
  if (text::startsWith(s, "#")) {
    std::string hex = s.substr(1);
    // Eight hex digits fit in 32 bits, so stoul below cannot overflow.
    if (hex.empty() || hex.size() > 8) return std::nullopt;
    for (char ch : hex)
      if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    // Alpha comes first in the eight-digit form: "#1A2028" becomes "FF1A2028", fully opaque, and
    // "#80FFFFFF" has alpha 128 / 255, about 0.5.
    if (hex.size() == 6) hex = "FF" + hex;
    unsigned long v = std::stoul(hex, nullptr, 16);
    return Colour{static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF),
                  static_cast<double>((v >> 24) & 0xFF) / 255.0};
  }
  return std::nullopt;
}

std::optional<Colour> colour(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  return parseColour(text(*value));
}

// An absolute path passes through unchanged; "img/a.png" with folder "/p" or "/p/" gives
// "/p/img/a.png".
std::optional<std::string> path(const Json* value, std::string_view projectFolder) {
  std::string p = trimmedText(value);
  if (p.empty()) return std::nullopt;
  if (p.front() == '/' || projectFolder.empty()) return p;
  std::string joined(projectFolder);
  if (joined.back() != '/') joined += '/';
  return joined + p;
}

// Replaces an existing value in place, keeping the member's position, or appends a new member at
// the end. A node that is not an object loses its content and becomes one. The returned reference
// holds until the object's members are next moved.
Json& set(Json& object, std::string_view key, Json value) {
  if (!object.is_object()) object = Json::object();
  if (Json* existing = member(object, key)) {
    *existing = std::move(value);
    return *existing;
  }
  auto& members = object.get_ref<Json::object_t&>();
  // Growing by hand moves the values, where the vector's own growth would copy them because the
  // keys are const. A full object of 4 members gets room for 9; the + 1 gives an empty one room
  // for its first.
  if (members.size() == members.capacity()) {
    Json::object_t grown;
    grown.reserve(members.size() * 2 + 1);
    for (auto& [k, v] : members) grown.emplace_back(k, std::move(v));
    members.swap(grown);
  }
  members.emplace_back(std::string(key), std::move(value));
  return members.back().second;
}

void compact(Json& tree) {
  if (tree.is_object()) {
    auto& members = tree.get_ref<Json::object_t&>();
    if (members.capacity() > members.size()) {
      // Not shrink_to_fit: the members' keys are const, so a reallocation
      // would deep-copy every value instead of moving it.
      Json::object_t tight;
      tight.reserve(members.size());
      for (auto& [key, value] : members) tight.emplace_back(key, std::move(value));
      members.swap(tight);
    }
    for (auto& member : members) compact(member.second);
  } else if (tree.is_array()) {
    auto& items = tree.get_ref<Json::array_t&>();
    items.shrink_to_fit();
    for (auto& item : items) compact(item);
  }
}

// The fallback is one shared static value, so the returned reference stays valid even when there
// is no such member.
const Json& objectOrEmpty(const Json* value) { return value && value->is_object() ? *value : emptyObject(); }
const Json& arrayOrEmpty(const Json* value) { return value && value->is_array() ? *value : emptyArray(); }

}  // namespace qen::doc
