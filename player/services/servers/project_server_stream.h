#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/servers/project_server_json_scanner.h"

namespace qen {

// One entry of a project server's list.
struct ServerProjectInfo {
  std::string project;  // file name on the server, never empty
  std::string md5;      // hex digest as the server writes it, or empty
  bool operator==(const ServerProjectInfo&) const = default;
};

// The text side of a project server connection: bytes in any pieces become
// messages, and a message becomes a project list. Messages are separated by
// line feeds, "{0A}" or nothing at all (objects back to back). Pure: no
// sockets and no main loop.
class ProjectServerStream {
 public:
  using MessageHandler = std::function<void(std::string message)>;

  // Entries read from one list; the rest are left out.
  static constexpr std::size_t maxEntries = 10000;

  // Takes one received chunk and hands every message it completes to
  // `onMessage`, in order.
  void receive(const char* data, std::size_t size, const MessageHandler& onMessage);
  // Forgets everything received (a new connection starts afresh).
  void reset();
  // Received text not consumed yet (the start of an unfinished message).
  const std::string& pendingText() const { return _buffer; }

  // The list a message carries ({"type":"projects","projects":[...]}); none for
  // any other message, also for one that is no JSON object (logged, with the
  // server's `host`).
  static std::optional<std::vector<ServerProjectInfo>> decodeProjectList(std::string message,
                                                                         const std::string& host);

 private:
  void _consume(std::string text, const MessageHandler& onMessage);

  std::string _buffer;
  std::string _partialUtf8;  // a character cut by the end of a chunk
  std::optional<ProjectServerJsonScanner> _scan;  // set while the buffer holds an unfinished object
};

}  // namespace qen
