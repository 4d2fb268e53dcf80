#include "services/lan/ftp/ftp_file_hash.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "services/lan/ftp/ftp_path_resolver.h"

namespace qen {

namespace {

struct Algorithm {
  const char* name;
  GChecksumType type;
};

// In the order FEAT lists them.
constexpr Algorithm kAlgorithms[] = {
    {"SHA-1", G_CHECKSUM_SHA1},
    {"SHA-256", G_CHECKSUM_SHA256},
    {"SHA-512", G_CHECKSUM_SHA512},
    {"MD5", G_CHECKSUM_MD5},
};

const Algorithm* find(const std::string& name) {
  for (const auto& algorithm : kAlgorithms)
    if (g_ascii_strcasecmp(algorithm.name, name.c_str()) == 0) return &algorithm;
  return nullptr;
}

struct ChecksumFree {
  void operator()(GChecksum* c) const { g_checksum_free(c); }
};

}  // namespace

std::optional<std::string> FtpFileHash::algorithmNamed(const std::string& name) {
  if (const Algorithm* algorithm = find(name)) return std::string(algorithm->name);
  return std::nullopt;
}

std::string FtpFileHash::featureLine(const std::string& selected) {
  std::string line = "HASH ";
  for (const auto& algorithm : kAlgorithms) {
    if (line.size() > 5) line += ';';
    line += algorithm.name;
    if (selected == algorithm.name) line += '*';
  }
  return line;
}

FtpFileHash::Result FtpFileHash::ofFile(int fd, const std::string& algorithm) {
  const Algorithm* chosen = find(algorithm);
  if (!chosen) chosen = find(defaultAlgorithm);
  std::unique_ptr<GChecksum, ChecksumFree> checksum(g_checksum_new(chosen->type));
  std::vector<unsigned char> buffer(256 * 1024);
  Result result;
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FtpFileError(std::string("cannot read the file: ") + std::strerror(errno), errno);
    if (n == 0) break;
    g_checksum_update(checksum.get(), buffer.data(), n);
    at += n;
    result.size += static_cast<std::uint64_t>(n);
  }
  result.hex = g_checksum_get_string(checksum.get());
  return result;
}

}  // namespace qen
