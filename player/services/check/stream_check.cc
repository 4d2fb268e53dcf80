/*
 * Judges the addresses in the states of stream elements without contacting any host: by their
 * characters, syntax and scheme, and for local files by whether the file exists. The element walk
 * hands problemWith each distinct trimmed address of an element once. Whether the shown state has
 * an address at all is a separate question, answered from the element's current style and reported
 * as a warning.
 */
#include "services/check/stream_check.h"

#include <glib.h>

#include <set>

#include "core/glib_ptr.h"
#include "core/paths.h"
#include "core/text.h"

namespace qen {

namespace {

// Network schemes the media player (libmpv with its FFmpeg protocols) opens.
const std::set<std::string>& networkSchemes() {
  static const std::set<std::string> schemes = {"rtsp", "rtsps", "rtmp", "rtmps", "rtp",  "srt",  "udp",
                                                "tcp",  "http",  "https", "mms",  "mmsh", "mmst", "hls"};
  return schemes;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Returns none when nothing is wrong, otherwise a text that completes "cannot be opened: ". For a
// network address, none means well formed, not reachable.
std::optional<std::string> StreamCheck::problemWith(const std::string& address) {
  // The unsigned type matters: as signed char, the bytes of UTF-8 letters would be negative and
  // pass for control characters.
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7f || c == ' ') return std::string("the address holds blanks or control characters");
  const char* peeked = g_uri_peek_scheme(address.c_str());  // lower case, interned
  const std::string scheme = peeked ? peeked : "";
  // "C:/clips/a.mp4" has the one-letter scheme "c" and a plain path has none. Both must be handled
  // before g_uri_parse, which refuses text without a scheme.
  if (scheme.size() < 2) {  // no scheme, or a drive letter: a file
    if (paths::isRegularFile(address)) return std::nullopt;
    return std::string("names neither a stream address (such as rtsp://camera/stream) nor an existing file");
  }
  GError* error = nullptr;
  GUriPtr uri(g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, &error));
  // Takes over the error so that it is freed on each return path; it is null after a successful
  // parse.
  GErrorPtr failure(error);
  if (!uri) return "malformed address: " + std::string(failure ? failure->message : "cannot be read");
  if (scheme == "file") {
    const char* path = g_uri_get_path(uri.get());
    if (path && paths::isRegularFile(path)) return std::nullopt;
    return std::string("no file at ") + (path ? path : "");
  }
  if (!networkSchemes().contains(scheme)) return "the stream element opens no " + quoted(scheme + ":") + " addresses";
  const char* host = g_uri_get_host(uri.get());
  if (!host || !*host) return std::string("the address names no host");
  return std::nullopt;
}

void StreamCheck::run(const CheckedProject& project, CheckFindings& findings) {
  for (const auto& element : project.elements()) {
    if (doc::text(doc::member(*element.object, "type")) != "stream") continue;
    // Kept per element: a bad address repeated in several states is reported once, under the first
    // of them, and again for another element that uses it.
    std::set<std::string> seen;
    bool shownEmpty = element.style && text::trim(doc::text(doc::member(element.style, "stream-url"))).empty();
    for (const auto& [key, style] : doc::objectOrEmpty(doc::member(*element.object, "states")).items()) {
      if (!style.is_object()) continue;
      const std::string address = text::trim(doc::text(doc::member(style, "stream-url")));
      // Empty addresses in states that are not shown pass without a finding.
      if (address.empty() || !seen.insert(address).second) continue;
      if (auto problem = problemWith(address))
        findings.error("stream-address-invalid", project.placeOf(element),
                       "state " + quoted(key) + ": stream address " + quoted(project.withShownFiles(address)) +
                           " cannot be opened: " + *problem);
    }
    if (shownEmpty)
      findings.warning("stream-address-empty", project.placeOf(element),
                       "stream element without an address (\"stream-url\") in its shown state " +
                           quoted(element.stateKey) + ": it shows nothing");
  }
}

}  // namespace qen
