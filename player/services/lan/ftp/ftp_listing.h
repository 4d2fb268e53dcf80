#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/lan/ftp/ftp_path_resolver.h"

namespace qen {

// The texts of folder listings and file times, as FTP clients read them.
class FtpListing {
 public:
  // "ls -l" style lines (LIST), each ended by CRLF; times in UTC, the year
  // instead of the time for entries older than half a year.
  static std::string longFormat(const std::vector<FtpEntry>& entries, std::int64_t nowSeconds);
  // Names only (NLST), each ended by CRLF.
  static std::string namesOnly(const std::vector<FtpEntry>& entries);
  // Machine-readable facts (MLSD), each ended by CRLF.
  static std::string machineFormat(const std::vector<FtpEntry>& entries);
  // "type=file;size=5;modify=20240102030405; name" without a line end.
  static std::string facts(const FtpEntry& entry);
  // "YYYYMMDDHHMMSS" in UTC (MDTM, MLSD).
  static std::string timestamp(std::int64_t seconds);
};

}  // namespace qen
