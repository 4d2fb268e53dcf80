#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace qen::testing {

struct ZipItem {
  enum class Kind { file, folder, symlink };
  std::string name;
  std::string content;  // link target for a symlink
  Kind kind = Kind::file;
  bool stored = false;  // no compression: the bytes appear as-is in the archive
};

// Writes a ZIP archive with the given entries, in order.
inline void writeZip(const std::string& path, const std::vector<ZipItem>& items) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& item : items) {
    if (item.kind == ZipItem::Kind::folder) {
      zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, item.content.data(), item.content.size(), 0);
    zip_int64_t index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed for " + item.name);
    }
    if (item.stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (item.kind == ZipItem::Kind::symlink)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("zip_close failed");
  }
}

// The archive's bytes as writeZip would write them.
inline std::string zipBytes(const std::string& scratchPath, const std::vector<ZipItem>& items) {
  writeZip(scratchPath, items);
  std::ifstream in(scratchPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A valid archive without a single entry (libzip writes no file for one).
inline void writeEmptyZip(const std::string& path) {
  std::string endRecord("PK\x05\x06", 4);
  endRecord.append(18, '\0');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << endRecord;
}

namespace detail {
inline uint32_t readU32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
inline uint16_t readU16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
inline void writeU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
}  // namespace detail

// Rewrites the uncompressed size that the archive at `path` declares for the
// entry `name` (in its central directory and its local header), leaving the
// data as it is: a header that lies. The archive must have no comment.
inline void setDeclaredSize(const std::string& path, const std::string& name, uint32_t size) {
  std::string b;
  {
    std::ifstream in(path, std::ios::binary);
    b.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (b.size() < 22 || detail::readU32(b, b.size() - 22) != 0x06054b50) throw std::runtime_error("no end record");
  const size_t end = b.size() - 22;
  size_t at = detail::readU32(b, end + 16);
  const uint16_t count = detail::readU16(b, end + 10);
  bool found = false;
  for (uint16_t i = 0; i < count; ++i) {
    if (detail::readU32(b, at) != 0x02014b50) throw std::runtime_error("bad central directory");
    const uint16_t nameLength = detail::readU16(b, at + 28);
    const size_t next = at + 46 + nameLength + detail::readU16(b, at + 30) + detail::readU16(b, at + 32);
    if (b.compare(at + 46, nameLength, name) == 0) {
      detail::writeU32(b, at + 24, size);
      const size_t local = detail::readU32(b, at + 42);
      if (detail::readU32(b, local) != 0x04034b50) throw std::runtime_error("bad local header");
      detail::writeU32(b, local + 22, size);
      found = true;
    }
    at = next;
  }
  if (!found) throw std::runtime_error("no entry " + name);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
}

}  // namespace qen::testing
