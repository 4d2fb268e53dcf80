/*
 * Maps a failed file operation to the FTP reply line for its errno and puts paths into the quoted
 * form that 257 replies use; it keeps no state.
 */
#include "services/lan/ftp/ftp_replies.h"

#include <cerrno>

#include "core/log.h"
#include "core/text.h"
#include "services/lan/ftp/ftp_path_resolver.h"

namespace qen {

// Needs a non-null `error`. An errno without a case gives `fallback`; an exception of another type
// is logged and answered with 451, so `fallback` is not used for it.
std::string FtpReplies::forFileError(const std::exception_ptr& error, const std::string& fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const FtpFileError& e) {
    switch (e.code()) {
      case ENOENT:
      case ENOTDIR:
        return "550 No such file or folder";
      case EEXIST:
        return "550 Already exists";
      case ENOTEMPTY:
        return "550 Folder is not empty";
      case EISDIR:
        return "550 Is a folder";
      case EACCES:
      case EPERM:
      case EROFS:
        return "550 Permission denied";
      case ENOSPC:
      case EDQUOT:
        return "452 Not enough storage space";
      case ENAMETOOLONG:
      case EILSEQ:
        return "553 File name not allowed";
      case EINVAL:
        return "554 Invalid restart offset";
      default:
        return fallback;
    }
  } catch (const std::exception& e) {
    log::error("[FTP] file operation failed: ", e);
  }
  return "451 Local error";
}

std::string FtpReplies::quoted(const std::string& path) {
  std::string reply = "\"";  // built step by step: g++ 12 warns falsely on "\"" + std::string
  // The path a"b comes out as "a""b".
  reply += text::replaceAll(path, "\"", "\"\"");
  reply += '"';
  return reply;
}

}  // namespace qen
