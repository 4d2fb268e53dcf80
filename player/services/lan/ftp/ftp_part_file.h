#pragma once

#include <string>

#include "services/lan/ftp/owned_fd.h"

namespace qen {

// Where a stored file's bytes go until the upload is whole: a hidden file
// beside the target (".NAME.part-XXXXXX") that takes the target's name only
// when every byte has arrived. An upload that breaks off (client gone, full
// disk, file too large, ABOR) thus leaves the earlier file as it was and
// nothing half-written under a project name; the hidden file is deleted with
// its owner unless it was committed.
//
// The file system calls block: the owner commits (and normally lets go) on a
// worker; an upload cancelled outright deletes its part file where it ends.
class FtpPartFile {
 public:
  // Takes the folder the part file and the target are in; `replacing` tells
  // that a file of the target's name was there when the upload began.
  FtpPartFile(OwnedFd folder, std::string partName, std::string targetName, bool replacing = false);
  FtpPartFile(const FtpPartFile&) = delete;
  FtpPartFile& operator=(const FtpPartFile&) = delete;
  ~FtpPartFile();

  // Creates a new part file for `targetName` in `folder` (write only);
  // throws FtpFileError.
  static OwnedFd create(int folder, const std::string& targetName, std::string& partName);
  // Gives the part file the target's name, replacing the earlier file in one
  // step. Throws FtpFileError.
  void commit();
  const std::string& partName() const { return _partName; }
  const std::string& targetName() const { return _targetName; }
  bool replacing() const { return _replacing; }
  // The part file opened anew for reading, at its start. Throws FtpFileError.
  OwnedFd openForReading() const;

 private:
  OwnedFd _folder;
  std::string _partName;
  std::string _targetName;
  bool _replacing = false;
  bool _committed = false;
};

}  // namespace qen
