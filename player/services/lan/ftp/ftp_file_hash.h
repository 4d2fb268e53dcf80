#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qen {

// The hashes an FTP client may ask for with HASH (the algorithm chosen with
// OPTS HASH), so that it can check an upload arrived whole without fetching
// it back.
class FtpFileHash {
 public:
  static constexpr const char* defaultAlgorithm = "SHA-256";

  // The algorithm's own name for `name` in any case, or nothing when unknown.
  static std::optional<std::string> algorithmNamed(const std::string& name);
  // The FEAT line: every algorithm, the selected one starred.
  static std::string featureLine(const std::string& selected);

  struct Result {
    std::string hex;  // lower case
    std::uint64_t size = 0;
  };
  // Reads `fd` from its start to its end. Blocks: call it on a worker thread.
  // Throws FtpFileError when reading fails.
  static Result ofFile(int fd, const std::string& algorithm);
};

}  // namespace qen
