/*
 * Computes a file's digest with one of a fixed table of algorithms and writes the table out as a
 * feature line. Names are looked up without regard to case, and the table's own spelling is what
 * comes back. The class keeps no state: the caller holds the selected name and passes it to
 * featureLine and ofFile.
 */
#include "services/lan/ftp/ftp_file_hash.h"

#include <glib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "services/lan/ftp/ftp_path_resolver.h"

namespace qen {

namespace {

// OpenSSL's digests, not GLib's: they use the processor's hash instructions
// and hash a big bundle several times faster, which is most of what a panel
// spends on a verified push.
struct Algorithm {
  const char* name;
  const EVP_MD* (*digest)();
};

// In the order FEAT lists them.
constexpr Algorithm kAlgorithms[] = {
    {"SHA-1", EVP_sha1},
    {"SHA-256", EVP_sha256},
    {"SHA-512", EVP_sha512},
    {"MD5", EVP_md5},
};

// The result points into the constant table, so it stays valid and is never freed.
const Algorithm* find(const std::string& name) {
  for (const auto& algorithm : kAlgorithms)
    if (g_ascii_strcasecmp(algorithm.name, name.c_str()) == 0) return &algorithm;
  return nullptr;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Puts the high four bits first: the byte 0xA7 becomes "a7". A 32-byte SHA-256 digest gives 64
// digits.
std::string lowerHex(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

}  // namespace

std::optional<std::string> FtpFileHash::algorithmNamed(const std::string& name) {
  if (const Algorithm* algorithm = find(name)) return std::string(algorithm->name);
  return std::nullopt;
}

// The selected name is compared exactly, so it must have the table's spelling, as algorithmNamed
// returns it. With "SHA-256" the line is "HASH SHA-1;SHA-256*;SHA-512;MD5".
std::string FtpFileHash::featureLine(const std::string& selected) {
  std::string line = "HASH ";
  for (const auto& algorithm : kAlgorithms) {
    // "HASH " is 5 characters long, so a longer line already holds a name and needs a separator.
    if (line.size() > 5) line += ';';
    line += algorithm.name;
    if (selected == algorithm.name) line += '*';
  }
  return line;
}

FtpFileHash::Result FtpFileHash::ofFile(int fd, const std::string& algorithm) {
  const Algorithm* chosen = find(algorithm);
  // An unknown name falls back to the default. The default must stay in the table, since chosen is
  // used without a further check.
  if (!chosen) chosen = find(defaultAlgorithm);
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), chosen->digest(), nullptr) != 1)
    throw FtpFileError(std::string("cannot start the ") + chosen->name + " hash", EIO);
  std::vector<unsigned char> buffer(256 * 1024);
  Result result;
  for (off_t at = 0;;) {
    // pread takes its own offset, so the descriptor's file position neither matters nor moves.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FtpFileError(std::string("cannot read the file: ") + std::strerror(errno), errno);
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
    at += n;
    // Counts the bytes that were really read, so size belongs to the hash even if the file's
    // length changes meanwhile.
    result.size += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    throw FtpFileError(std::string("cannot end the ") + chosen->name + " hash", EIO);
  result.hex = lowerHex(digest, length);
  return result;
}

}  // namespace qen
