#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace qen {

// What an editor's one-line notice asks for.
struct Notice {
  enum class Kind { checkDevice, openProject };
  Kind kind = Kind::checkDevice;
  std::string projectName;  // openProject: a file name without folders
  bool operator==(const Notice&) const = default;
};

// Cuts the bytes of one notice connection into notices, as they arrive in
// any pieces. Lines end with a line feed; a notice that is already complete
// without one is acted on at once (editors do not always end the line).
// Pure: no sockets, no files, no main loop.
class NoticeLines {
 public:
  using Handler = std::function<void(const Notice&)>;

  explicit NoticeLines(Handler onNotice) : _onNotice(std::move(onNotice)) {}

  // Bytes as read from the connection.
  void receive(const char* data, std::size_t size);
  // The peer is done: what is left is its last line.
  void finish();
  // Bytes after the last line feed that make no notice yet; the connection
  // is dropped when this passes maxLineBytes.
  std::size_t pendingBytes() const { return _pending.size(); }

  // The project file name a line announces, or none.
  static std::optional<std::string> projectName(const std::string& line);
  // Quotes removed, only the last path component kept; none unless it names
  // a project file.
  static std::optional<std::string> projectFileName(const std::string& name);
  // Quotes and surrounding blanks removed, only the last path component kept
  // (both separators count).
  static std::string bareName(const std::string& name);

  static constexpr std::size_t maxLineBytes = 4096;

 private:
  void _flushPending();
  void _handleLine(const std::string& rawLine);

  Handler _onNotice;
  std::string _pending;
};

}  // namespace qen
