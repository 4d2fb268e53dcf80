/*
 * Creates, publishes and cleans up the temporary file behind an upload. create makes the file and
 * returns its write descriptor and name; an FtpPartFile built with that name then owns the file on
 * disk. commit renames it to the target, and without a successful commit the destructor deletes
 * it. All of this goes through the folder's descriptor, so it keeps working if the folder itself
 * is renamed meanwhile.
 */
#include "services/lan/ftp/ftp_part_file.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/lan/ftp/ftp_path_resolver.h"

namespace qen {

namespace {

// Keeps the hidden name within the file system's 255 bytes.
constexpr size_t kMaxNameInPart = 200;

std::string newPartName(const std::string& targetName) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  // The upper bound is exclusive, and the - 1 leaves out the string's closing NUL. The whole name
  // has at most 1 + 200 + 6 + 6 = 213 bytes.
  for (int i = 0; i < 6; ++i) suffix += letters[g_random_int_range(0, sizeof letters - 1)];
  return "." + targetName.substr(0, kMaxNameInPart) + ".part-" + suffix;
}

}  // namespace

FtpPartFile::FtpPartFile(OwnedFd folder, std::string partName, std::string targetName, bool replacing)
    : _folder(std::move(folder)),
      _partName(std::move(partName)),
      _targetName(std::move(targetName)),
      _replacing(replacing) {}

// A separate descriptor has its own position and leaves the writer's alone. After commit the part
// name is gone, so this then throws.
OwnedFd FtpPartFile::openForReading() const {
  OwnedFd fd(::openat(_folder.get(), _partName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int code = errno;
    throw FtpFileError(std::string("Cannot read file: ") + std::strerror(code), code);
  }
  return fd;
}

FtpPartFile::~FtpPartFile() {
  if (!_committed && _folder) ::unlinkat(_folder.get(), _partName.c_str(), 0);
}

// Until the caller hands partName to an FtpPartFile, nothing deletes the new file.
OwnedFd FtpPartFile::create(int folder, const std::string& targetName, std::string& partName) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    partName = newPartName(targetName);
    // O_EXCL refuses a name that exists in any form, even as a link, so an existing file is never
    // opened here. Such a clash just leads to another random name.
    OwnedFd fd(::openat(folder, partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) return fd;
    if (errno != EEXIST) {
      int code = errno;
      throw FtpFileError(std::string("Cannot create file: ") + std::strerror(code), code);
    }
  }
  throw FtpFileError("Cannot create file: no free temporary name", EEXIST);
}

void FtpPartFile::commit() {
  // Both names are in the same folder, so this is a plain rename that swaps the file in one step.
  // If it fails, _committed stays false and the destructor still removes the part file.
  if (::renameat(_folder.get(), _partName.c_str(), _folder.get(), _targetName.c_str()) != 0) {
    int code = errno;
    throw FtpFileError(std::string("Cannot store file: ") + std::strerror(code), code);
  }
  _committed = true;
}

}  // namespace qen
