#include "services/project/project_file_check.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/document.h"
#include "core/json_nesting.h"
#include "services/project/project_loader.h"

namespace qen {

namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

constexpr const char* kTooLong = "its check took too long";

ZipPtr openArchive(int fd, int flags, int& code) {
  int own = ::dup(fd);  // libzip keeps the descriptor it opens
  if (own < 0) {
    code = ZIP_ER_OPEN;
    return nullptr;
  }
  ZipPtr archive(zip_fdopen(own, flags, &code));
  if (!archive) ::close(own);  // zip_fdopen closes it only on success
  return archive;
}

// Reads the start of an entry: its local header must be where the central
// directory says.
bool entryOpens(zip_t* archive, zip_uint64_t index) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return false;
  char first = 0;
  const bool read = zip_fread(file, &first, 1) >= 0;
  zip_fclose(file);
  return read;
}

std::string bundleProblem(int fd, std::uint64_t fileSize, ProjectFileCheck::Clock::time_point deadline) {
  int code = 0;
  // Strict: the central directory must sit where its end record says and
  // every entry's local header must agree with it.
  ZipPtr archive = openArchive(fd, ZIP_RDONLY | ZIP_CHECKCONS, code);
  // Archives written as a stream keep each entry's sizes in a descriptor
  // after its data; libzip's strict check refuses them (libarchive's, among
  // others) although they are whole and the loader reads them. Those are
  // opened again without it, and each entry's local header is read instead.
  const bool streamed = !archive && code == ZIP_ER_INCONS;
  if (streamed) archive = openArchive(fd, ZIP_RDONLY, code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return "not a readable ZIP archive (" + text + ")";
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return "not a readable ZIP archive (no entry count)";
  std::uint64_t packed = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    if ((i & 0xFF) == 0 && ProjectFileCheck::Clock::now() > deadline) return kTooLong;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_COMP_SIZE) || !(st.valid & ZIP_STAT_SIZE))
      return "ZIP entry " + std::to_string(i) + " has no sizes";
    if (st.comp_size > fileSize || packed > fileSize - st.comp_size)
      return "its ZIP entries hold more bytes than the file has";
    if (streamed && !entryOpens(archive.get(), static_cast<zip_uint64_t>(i)))
      return "ZIP entry " + std::to_string(i) + " cannot be read";
    packed += st.comp_size;
  }
  return "";
}

std::string documentProblem(int fd, std::uint64_t fileSize, ProjectFileCheck::Clock::time_point deadline) {
  std::string text;
  text.reserve(static_cast<size_t>(fileSize));
  char buffer[1 << 16];
  while (true) {
    if (ProjectFileCheck::Clock::now() > deadline) return kTooLong;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read it: ") + std::strerror(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!jsonNestingWithin(text, ProjectLoader::maxDocumentDepth)) return "its JSON is nested too deep";
  // Checked without building the tree.
  if (!Json::accept(text)) return "not a complete JSON document";
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') return "its JSON is not an object";
  return "";
}

}  // namespace

std::string ProjectFileCheck::problemWith(int fd, const std::string& name, Clock::time_point deadline) {
  if (!ProjectLoader::isPlayerProjectFile(name)) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("cannot read it: ") + std::strerror(errno);
  if (st.st_size <= 0) return "it is empty";
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (ProjectLoader::isZipBundle(name)) return bundleProblem(fd, size, deadline);
  return documentProblem(fd, size, deadline);
}

}  // namespace qen
