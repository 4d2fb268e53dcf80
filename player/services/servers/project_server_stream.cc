#include "services/servers/project_server_stream.h"

#include <glib.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/document.h"
#include "core/error.h"
#include "core/glib_ptr.h"
#include "core/json_nesting.h"
#include "core/log.h"
#include "core/text.h"

namespace qen {

namespace {

// No message of the protocol nests deeper; deeper input is refused before it
// is decoded (tearing down a deep tree recurses).
constexpr int maxMessageDepth = 64;
// A logged message is cut after this many bytes.
constexpr std::size_t maxLoggedBytes = 4096;

// Where a chunk ends inside a UTF-8 sequence: the length of the complete
// part, so that the cut character is decoded with the next chunk.
std::size_t completeUtf8Prefix(std::string_view bytes) {
  std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

std::string validUtf8(std::string_view bytes) {
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return std::string(bytes);
  return takeString(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
}

// Every "{0A}" in any letter case becomes a line feed.
std::string replaceEncodedLineFeeds(std::string text) {
  std::size_t at = 0;
  while ((at = text.find('{', at)) != std::string::npos) {
    if (at + 4 <= text.size() && text[at + 1] == '0' && (text[at + 2] == 'A' || text[at + 2] == 'a') &&
        text[at + 3] == '}') {
      text.replace(at, 4, "\n");
    }
    ++at;
  }
  return text;
}

}  // namespace

void ProjectServerStream::receive(const char* data, std::size_t size, const MessageHandler& onMessage) {
  std::string bytes = std::exchange(_partialUtf8, std::string());
  bytes.append(data, size);
  std::size_t complete = completeUtf8Prefix(bytes);
  _partialUtf8 = bytes.substr(complete);
  bytes.resize(complete);
  _consume(replaceEncodedLineFeeds(validUtf8(bytes)), onMessage);
}

void ProjectServerStream::reset() {
  _buffer.clear();
  _partialUtf8.clear();
  _scan.reset();
}

// Every line feed ends a message; objects written back to back are cut out by
// their braces. The buffer keeps either text without any brace or the start
// of one unfinished object, whose scan state is kept so that a long message
// is scanned only once.
void ProjectServerStream::_consume(std::string text, const MessageHandler& onMessage) {
  std::string_view rest(text);
  while (!rest.empty()) {
    if (auto lineEnd = rest.find('\n'); lineEnd != std::string_view::npos) {
      std::string message = std::exchange(_buffer, std::string());
      message.append(rest.substr(0, lineEnd));
      _scan.reset();
      onMessage(std::move(message));
      rest.remove_prefix(lineEnd + 1);
      continue;
    }
    if (!_scan) {
      auto brace = rest.find('{');
      if (brace == std::string_view::npos) {
        _buffer.append(rest);
        return;
      }
      // Text before an object's opening brace is no message.
      _buffer.clear();
      _scan.emplace();
      rest.remove_prefix(brace);
    }
    auto closed = _scan->feed(rest);
    if (!closed) {
      _buffer.append(rest);
      return;
    }
    std::string object = std::exchange(_buffer, std::string());
    object.append(rest.substr(0, *closed + 1));
    _scan.reset();
    onMessage(std::move(object));
    rest.remove_prefix(*closed + 1);
  }
}

std::optional<std::vector<ServerProjectInfo>> ProjectServerStream::decodeProjectList(std::string message,
                                                                                      const std::string& host) {
  std::erase(message, '\r');
  message = text::trim(message);
  if (message.empty()) return std::nullopt;
  log::line("[TCP client] " + host + " <- " + log::outside(message, maxLoggedBytes));
  try {
    if (!jsonNestingWithin(message, maxMessageDepth)) throw FormatError("message nested too deeply");
    Json decoded = Json::parse(message);
    if (!decoded.is_object()) throw TypeError("message is not a JSON object");
    if (doc::text(doc::member(decoded, "type")) != "projects") return std::nullopt;
    const Json* entries = doc::member(decoded, "projects");
    if (!entries || !entries->is_array()) return std::nullopt;
    std::vector<ServerProjectInfo> list;
    for (const Json& entry : *entries) {
      if (list.size() >= maxEntries) {
        log::line("[TCP client] " + host + ": list cut after " + std::to_string(maxEntries) + " entries");
        break;
      }
      if (!entry.is_object()) continue;
      ServerProjectInfo info{doc::text(doc::member(entry, "project")), doc::text(doc::member(entry, "md5"))};
      if (info.project.empty()) continue;
      list.push_back(std::move(info));
    }
    return list;
  } catch (const std::exception& e) {
    log::line(std::string("[TCP client] parse error: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace qen
