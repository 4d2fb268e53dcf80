/*
 * Turns the raw bytes of a notice connection into check-device and open-project notices, and finds
 * the project file name in a line. receive cuts complete lines out of _pending for _handleLine,
 * then lets _flushPending try what is left without its line feed; finish handles the last
 * remainder when the peer closes. Both routes take names from projectName, which ends in
 * projectFileName, so an open-project notice carries only a name that ProjectLoader accepts.
 */
#include "services/lan/notice_lines.h"

#include <glib.h>

#include <regex>
#include <vector>

#include "core/glib_ptr.h"
#include "core/log.h"
#include "core/text.h"
#include "services/project/project_loader.h"

namespace qen {

namespace {

std::string decoded(const std::string& bytes) {
  return takeString(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
}

std::string cleanLine(const std::string& line) { return text::trim(text::replaceAll(line, "\r", "")); }

// Removes quotes anywhere in the text, not only at its ends, so a name that contains an apostrophe
// loses it.
std::string withoutQuotes(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '"' && c != '\'') out += c;
  return text::trim(out);
}

std::vector<std::string> splitOnSpace(const std::string& s) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// The last component of a path in which both separators count.
std::string lastComponent(const std::string& s) {
  auto cut = s.find_last_of("/\\");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

}  // namespace

std::string NoticeLines::bareName(const std::string& name) { return lastComponent(withoutQuotes(text::trim(name))); }

std::optional<std::string> NoticeLines::projectFileName(const std::string& name) {
  std::string s = bareName(name);
  if (!ProjectLoader::isPlayerProjectFile(s)) return std::nullopt;
  return s;
}

std::optional<std::string> NoticeLines::projectName(const std::string& line) {
  std::string l = cleanLine(line);
  if (l.empty()) return std::nullopt;
  static const std::regex pattern(R"(^new\s+(?:porject|project)\s+downloaded\s*:?\s*(.+)$)",
                                  std::regex::ECMAScript | std::regex::icase);
  std::smatch match;
  if (std::regex_search(l, match, pattern)) return projectFileName(match[1].matched ? match[1].str() : "");
  if (text::contains(text::toLower(l), "downloaded")) {
    // Words are tried from the last to the first and the first project file name found wins. If no
    // single word is one, the whole line is tried below.
    auto pieces = splitOnSpace(l);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
      if (auto name = projectFileName(*it)) return name;
  }
  return projectFileName(l);
}

void NoticeLines::receive(const char* data, std::size_t size) {
  _pending.append(data, size);
  std::size_t end;
  while ((end = _pending.find('\n')) != std::string::npos) {
    std::string line = _pending.substr(0, end);
    _pending.erase(0, end + 1);
    _handleLine(decoded(line));
  }
  // A remainder over the limit stays in _pending, so the caller can see its size through
  // pendingBytes and drop the connection.
  if (_pending.size() <= maxLineBytes) _flushPending();
}

void NoticeLines::finish() {
  std::string rest = std::move(_pending);
  _pending.clear();
  if (!cleanLine(rest).empty()) _handleLine(decoded(rest));
}

void NoticeLines::_flushPending() {
  std::string text = cleanLine(decoded(_pending));
  if (text.empty()) return;
  if (text::toLower(text) == "check device") {
    _pending.clear();
    _handleLine("check device");
  } else if (auto name = projectName(text)) {
    _pending.clear();
    _onNotice(Notice{Notice::Kind::openProject, *name});
  }
}

void NoticeLines::_handleLine(const std::string& rawLine) {
  std::string line = cleanLine(rawLine);
  // This also swallows the line feed that arrives after _flushPending has already acted on the
  // text before it, so such a notice is not handled twice.
  if (line.empty()) return;
  log::line("[TCP notify] line: " + log::outside(line));
  if (text::toLower(line) == "check device") {
    _onNotice(Notice{Notice::Kind::checkDevice, {}});
    return;
  }
  auto name = projectName(line);
  if (!name) {
    log::line("[TCP notify] unrecognized line");
    return;
  }
  _onNotice(Notice{Notice::Kind::openProject, *name});
}

}  // namespace qen
