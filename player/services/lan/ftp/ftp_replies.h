#pragma once

#include <exception>
#include <string>

namespace qen {

// Reply texts shared by the FTP session's commands.
class FtpReplies {
 public:
  // The reply for a failed file operation: its errno chooses the code and
  // text; `fallback` for anything else.
  static std::string forFileError(const std::exception_ptr& error, const std::string& fallback);
  // RFC 959: a path in double quotes, with inner quotes doubled.
  static std::string quoted(const std::string& path);
};

}  // namespace qen
