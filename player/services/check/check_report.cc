/*
 * Renders one finished check in two forms from the same data, toJson() for tools and toText() for
 * people. Both walk the findings through CheckFindings::grouped(), so they list them in the same
 * order. Project texts pass through shown() on their way into the text form, while the JSON
 * carries them as they are.
 */
#include "services/check/check_report.h"

#include <cstdio>

#include "core/log.h"
#include "services/check/check_kinds.h"

namespace qen {

namespace {

// A place that is not known becomes null instead of a missing key, so each finding in the JSON has
// the same six keys.
Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json bindingsJson(const LinkIdCheck::Bindings& bindings) {
  Json out = Json::object();
  for (const auto& [linkId, labels] : bindings) out[linkId] = labels;
  return out;
}

// Texts from the project, fit for a terminal: no control characters.
std::string shown(const std::string& text) { return log::outside(text, 4096); }

// Joins the parts that are known, as in "page 3, element btn"; a finding with none of them
// concerns the project as a whole.
std::string where(const CheckPlace& place) {
  std::string out;
  auto add = [&out](const char* what, const std::optional<std::string>& value) {
    if (!value) return;
    if (!out.empty()) out += ", ";
    out += std::string(what) + " " + shown(*value);
  };
  add("page", place.page);
  add("element", place.element);
  add("file", place.file);
  return out.empty() ? "project" : out;
}

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// 1572864 bytes give "1.5 MiB". The largest uint64_t takes 20 characters, so the buffer holds any
// count.
std::string mebibytes(uint64_t bytes) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return out;
}

}  // namespace

Json CheckReport::toJson() const {
  Json findings = Json::array();
  for (const auto& f : _findings.grouped()) {
    Json item = Json::object();
    item["severity"] = f.severity == CheckSeverity::error ? "error" : "warning";
    item["kind"] = f.kind;
    item["page"] = orNull(f.place.page);
    item["element"] = orNull(f.place.element);
    item["file"] = orNull(f.place.file);
    item["message"] = f.message;
    findings.push_back(std::move(item));
  }
  Json summary = Json::object();
  summary["pages"] = _summary.pages;
  summary["elements"] = _summary.elements;
  summary["pictures"] = _summary.pictures;
  summary["picture_bytes_decoded"] = _summary.pictureBytesDecoded;
  summary["link_ids"] = bindingsJson(_summary.linkIds);
  summary["page_link_ids"] = bindingsJson(_summary.pageLinkIds);
  Json out = Json::object();
  out["project"] = _project;
  out["errors"] = _findings.errors();
  out["warnings"] = _findings.warnings();
  out["findings"] = std::move(findings);
  out["summary"] = std::move(summary);
  // The error and warning counts include what was dropped, so they can add up to more than the
  // length of "findings"; this key tells by how much.
  if (_findings.dropped() > 0) out["findings_left_out"] = _findings.dropped();
  return out;
}

std::string CheckReport::toText() const {
  std::string out = "Checking " + shown(_project) + "\n";
  std::string_view group;
  for (const auto& f : _findings.grouped()) {
    // The findings come sorted by group, so a heading is due just when the group changes. The
    // empty start value equals no group, which gives the first finding its heading too.
    if (CheckKinds::groupOf(f.kind) != group) {
      group = CheckKinds::groupOf(f.kind);
      out += "\n" + std::string(group) + "\n";
    }
    char severity[16];
    // Padded to 8 columns so that the kinds line up: "error" gets three spaces, "warning" one.
    std::snprintf(severity, sizeof severity, "%-8s", f.severity == CheckSeverity::error ? "error" : "warning");
    out += "  " + std::string(severity) + f.kind + "  " + where(f.place) + ": " + shown(f.message) + "\n";
  }
  if (_findings.dropped() > 0)
    out += "  (" + std::to_string(_findings.dropped()) + " more findings left out)\n";
  out += "\nSummary\n";
  out += "  " + plural(_summary.pages, "page", "pages") + ", " + plural(_summary.elements, "element", "elements") +
         ", " + plural(_summary.pictures, "picture", "pictures") + " (" + mebibytes(_summary.pictureBytesDecoded) +
         " decoded)\n";
  // A binding list without entries leaves out its title as well.
  auto listBindings = [&out](const char* title, const LinkIdCheck::Bindings& bindings) {
    if (bindings.empty()) return;
    out += std::string("  ") + title + "\n";
    for (const auto& [linkId, labels] : bindings) {
      std::string line;
      for (const auto& label : labels) line += (line.empty() ? "" : ", ") + shown(label);
      out += "    " + shown(linkId) + ": " + line + "\n";
    }
  };
  listBindings("LinkIDs and the elements they drive:", _summary.linkIds);
  listBindings("LinkIDs and the pages they show:", _summary.pageLinkIds);
  out += "\n" + plural(_findings.errors(), "error", "errors") + ", " +
         plural(_findings.warnings(), "warning", "warnings") + "\n";
  return out;
}

}  // namespace qen
